// A second process for the upload tests: it uploads through either
// component into a folder that the test process uploads into as well, or
// stops in the middle of an upload until the test kills it.
//
//   upload_testhelper race <folder> <name> <scratch> <tag> <threads> <count>
//       prints "ready", waits for a line, then runs <threads> threads of
//       <count> uploads each to <folder>/<name>: upload k of thread t sends
//       RaceContent("<tag>-<t>-<k>") through the page component when k
//       is even, the handle component when odd. Prints "ok <content tag>"
//       or "failed <content tag> <status>" per upload, then "done".
//   upload_testhelper crash page|handle <folder> <name> <scratch> <tag> <bytes> <step>
//       uploads ContentOf(<tag>, <bytes>) to <folder>/<name>; prints the name
//       of every step of the replacement it reaches, and at <step>
//       (TempCreated, TempWritten, VersionKept or Replaced) waits for a
//       line that never comes.
//
// The service's log goes into <scratch>.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/cstring.h"
#include "server/app.h"
#include "server/upload.h"
#include "tests/support/server/upload_testsupport.h"

namespace {

std::mutex g_out;

void Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

const char* StepName(ReplaceStep step) {
    switch (step) {
    case ReplaceStep::TempCreated: return "TempCreated";
    case ReplaceStep::TempWritten: return "TempWritten";
    case ReplaceStep::VersionKept: return "VersionKept";
    case ReplaceStep::Replaced: return "Replaced";
    case ReplaceStep::WaitingForFolder: return "WaitingForFolder";
    case ReplaceStep::WaitingForReaders: return "WaitingForReaders";
    }
    return "?";
}

std::string g_stopAt;

void StopAtStep(ReplaceStep step, LPCWSTR) {
    Say(StepName(step));
    if (g_stopAt == StepName(step)) {
        char line[16];
        (void)std::fgets(line, sizeof line, stdin);
        std::_Exit(3);  // the test went away without killing us
    }
}

void WaitForLine() {
    char line[16];
    (void)std::fgets(line, sizeof line, stdin);
}

int usage() {
    std::fprintf(stderr, "usage: upload_testhelper race|crash ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (verb == "race" && argc == 8) {
        const std::string folder = argv[2], name = argv[3], scratch = argv[4], tag = argv[5];
        const int threads = std::atoi(argv[6]), count = std::atoi(argv[7]);
        LogFolder = CString::FromUtf8(scratch + "/");
        Say("ready");
        WaitForLine();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int k = 0; k < count; ++k) {
                    const std::string id = tag + "-" + std::to_string(t) + "-" + std::to_string(k);
                    uploadtest::PageUpload out = uploadtest::UploadOnce(
                        k % 2 == 1, folder, name, uploadtest::RaceContent(id), scratch, id);
                    if (out.result > 0) {
                        Say("ok " + id);
                    } else {
                        Say("failed " + id + " " + CString(out.status).ToUtf8());
                    }
                }
            });
        }
        for (std::thread& w : workers) w.join();
        Say("done");
        return 0;
    }
    if (verb == "crash" && argc == 9) {
        const std::string component = argv[2], folder = argv[3], name = argv[4], scratch = argv[5], tag = argv[6];
        const std::size_t bytes = std::strtoul(argv[7], nullptr, 10);
        g_stopAt = argv[8];
        LogFolder = CString::FromUtf8(scratch + "/");
        SetReplaceStepObserver(StopAtStep);
        uploadtest::PageUpload out = uploadtest::UploadOnce(component == "handle", folder, name,
                                                            uploadtest::ContentOf(tag, bytes), scratch, tag);
        Say("finished " + std::to_string(out.result));
        return 0;
    }
    return usage();
}
