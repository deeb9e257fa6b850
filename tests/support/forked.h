// For tests of several processes at once: children forked from the test
// that all start their work at the same moment.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace testsupport {

// Forks `count` children; each waits until all are forked, runs
// `body(index)` and ends with its result as exit code (0 to 255). Gives the
// children's exit codes in order, -1 for one that did not end normally (or
// could not be forked).
inline std::vector<int> RunForkedAtOnce(int count, const std::function<int(int)>& body) {
    std::vector<int> codes(static_cast<std::size_t>(count), -1);
    int go[2];
    if (pipe(go) != 0) return codes;
    std::vector<pid_t> children;
    for (int c = 0; c < count; ++c) {
        const pid_t child = fork();
        if (child == 0) {
            close(go[1]);
            char byte;
            // All start when the parent closes its end of the pipe.
            if (read(go[0], &byte, 1) != 0) _exit(255);
            _exit(body(c));
        }
        children.push_back(child);
    }
    close(go[0]);
    close(go[1]);
    for (std::size_t c = 0; c < children.size(); ++c) {
        int status = 0;
        if (children[c] > 0 && waitpid(children[c], &status, 0) == children[c] && WIFEXITED(status))
            codes[c] = WEXITSTATUS(status);
    }
    return codes;
}

}  // namespace testsupport
