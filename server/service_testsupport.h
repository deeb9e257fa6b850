// For the service's tests: where the built library and programs are, and
// the daily logs the service writes into a folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/helperprocess.h"
#include "tests/support/tempdir.h"

namespace servicetest {

// The build's folder of the library and programs: bin/ beside the tests'
// folder.
inline std::string BuiltBinDir() {
    const std::filesystem::path tests = std::filesystem::path(testsupport::TestHelperPath("zelsv")).parent_path();
    return (tests.parent_path() / "bin").string();
}

// Every day's log ("ZelSv2-<date>.log") in the folder, one after another in
// the folder's order (a test's folder holds the days it wrote, usually one).
inline std::string DailyLogs(const std::string& folder) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("ZelSv2-") && name.ends_with(".log")) all += testsupport::ReadAll(e.path().string());
    }
    return all;
}

// The texts of a log's lines without their time stamps
// ("2024/03/05 10:20:30  " is 21 characters).
inline std::vector<std::string> LogTexts(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find("\r\n", at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        lines.push_back(line.size() >= 21 ? line.substr(21) : line);
        at = end + 2;
    }
    return lines;
}

}  // namespace servicetest
