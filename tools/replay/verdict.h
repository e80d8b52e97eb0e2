#pragma once

// What one run of a capture came to, read from what the recorder received.

#include <string>
#include <vector>

#include "standin.h"

namespace tarvish::replay {

struct Verdict {
    bool csv = false;         // the recorder received the stub's exact bytes as a file
    std::string first_error;  // the report's first error's name, empty when none
    std::string words;        // the outcome as the publisher reads it
};

// `report_arrived` false: the run ended on the time limit of `timeout_seconds`.
Verdict judge(const std::vector<ReceivedFile>& files, bool report_arrived, int timeout_seconds);

}  // namespace tarvish::replay
