/*
 * Runs a function in a forked child and brings its verdict back as text through a pipe. The child
 * turns exceptions into text, writes it and exits with 0 only if it is empty. The parent collects
 * the text until the pipe closes or time runs out, reaps the child, and then reports a timeout
 * first, a fatal signal next, a bare exit status after that, and otherwise the text.
 */
#include "common/child_process_helper.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "common/exception.h"

namespace Kestrova::Testing {

std::string RunInChild(const std::function<std::string()>& body, std::chrono::seconds limit) {
  int channel[2];
  if (pipe(channel) != 0) {
    return "pipe failed";
  }
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    return "fork failed";
  }
  if (child == 0) {
    close(channel[0]);
    std::string failure;
    try {
      failure = body();
    } catch (const Error& error) {
      failure = "error: " + error.ToString();
    } catch (const std::exception& exception) {
      failure = std::string("exception: ") + exception.what();
    }
    const ssize_t written = write(channel[1], failure.data(), failure.size());
    // _exit: the child must not run the runner's exit handlers (leak check, gtest output).
    _exit(written == static_cast<ssize_t>(failure.size()) && failure.empty() ? 0 : 1);
  }
  // While the parent held its own write end open, read would never report the end of the pipe.
  close(channel[1]);
  std::string report;
  bool timed_out = false;
  // Fixed once, so neither interrupted polls nor further chunks extend the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{channel[0], POLLIN, 0};
    // Clamped at 0 because a negative timeout makes poll wait without limit.
    const int ready = poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      timed_out = true;
      break;
    }
    char chunk[256];
    const ssize_t got = read(channel[0], chunk, sizeof chunk);
    if (got <= 0) {
      break;  // the child closed its end: it has ended
    }
    report.append(chunk, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  if (timed_out) {
    // Must come before waitpid, which would otherwise block on a child that is still running.
    kill(child, SIGKILL);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    return "child still running after the time limit";
  }
  if (WIFSIGNALED(status)) {
    return "child died of signal " + std::to_string(WTERMSIG(status));
  }
  if (WEXITSTATUS(status) != 0 && report.empty()) {
    return "child exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return report;
}

}  // namespace Kestrova::Testing
