/*
 * Gives checked access to a field: a record too short for it throws an error that names the field,
 * where plain indexing would read past the end.
 */
#include "app/queue/queue_record.h"

#include "platform/errors.h"
#include "platform/text.h"

namespace velmor {

namespace {
// Indexed by TQueueField, so the order must follow that enum.
const char16_t* const FieldNames[] = {u"TargetPath", u"KindCode", u"ActionWord", u"Extra1",
                                      u"Extra2"};
}  // namespace

const std::u16string& RecordField(const TQueueRecord& record, TQueueField field) {
  if (static_cast<std::size_t>(field) >= record.size())
    throw TRunError(TErrorKind::ekMissingField, u"The queue line has " + ToDecimal(record.size()) +
                                                    u" fields and lacks " + FieldNames[field] +
                                                    u".");
  return record[field];
}

}  // namespace velmor
