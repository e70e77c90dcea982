// The queue report for people (plain text) and for build pipelines (JSON),
// both in UTF-8.
#pragma once

#include <string>

#include "tools/velmor_queue/queue_report.h"

namespace velmor::checker {

std::string ReportText(const std::u16string& queueName, const TQueueReport& report);
std::string ReportJson(const std::u16string& queueName, const TQueueReport& report);

}  // namespace velmor::checker
