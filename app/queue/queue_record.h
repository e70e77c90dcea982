// One queue line cut into its fields, and the one way an action reads a field.
#pragma once

#include <string>
#include <vector>

namespace velmor {

// One queue line cut at "|": TargetPath, KindCode, ActionWord, Extra1, Extra2.
using TQueueRecord = std::vector<std::u16string>;
enum TQueueField { qfTargetPath = 0, qfKindCode = 1, qfActionWord = 2, qfExtra1 = 3, qfExtra2 = 4 };

// A field the action reads; a record that lacks it ends the run.
const std::u16string& RecordField(const TQueueRecord& record, TQueueField field);

}  // namespace velmor
