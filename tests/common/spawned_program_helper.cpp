/*
 * Starts a child with fork and execv and collects its output through pipes. ReadSome is the one
 * place that reads: it appends to output_ or errors_ and sets a descriptor to -1 at its end. The
 * waiting methods and WriteInput call it in a loop until their condition holds or a deadline
 * passes. Wait drains what is left and reaps the child; the destructor kills a child that was not
 * reaped.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "spawned_program.h"

namespace Kestrova::Testing {

SpawnedProgram::SpawnedProgram(const std::string& path, const std::vector<std::string>& args,
                               const std::string& directory,
                               const std::vector<std::string>& environment, bool pipe_input) {
  int output[2];
  int errors[2];
  int input[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the started program; the dup2 copies do not
  // inherit that flag and survive execv.
  if (pipe2(output, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0 ||
      (pipe_input && pipe2(input, O_CLOEXEC) != 0)) {
    std::abort();
  }
  pid_ = fork();
  if (pid_ == 0) {
    if (pipe_input) {
      dup2(input[0], STDIN_FILENO);
    }
    dup2(output[1], STDOUT_FILENO);
    dup2(errors[1], STDERR_FILENO);
    // The directory changes before execv, so a relative path is resolved from the new directory.
    if (!directory.empty() && chdir(directory.c_str()) != 0) {
      // _exit skips the exit handlers and buffered output copied from the test process. Wait
      // reports 126 for a failed chdir and 127 for a failed execv.
      _exit(126);
    }
    for (const std::string& variable : environment) {
      // putenv keeps the pointer itself, so it gets a copy that is not freed.
      putenv(strdup(variable.c_str()));
    }
    std::vector<char*> argv;
    argv.push_back(strdup(path.c_str()));
    for (const std::string& arg : args) {
      argv.push_back(strdup(arg.c_str()));
    }
    argv.push_back(nullptr);
    // The test runner blocks nothing, but a child must start with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end, reading would never reach the end of output.
  close(output[1]);
  close(errors[1]);
  if (pipe_input) {
    close(input[0]);
    // Written in pieces between reads of the outputs, never blocking on a full pipe.
    fcntl(input[1], F_SETFL, fcntl(input[1], F_GETFL) | O_NONBLOCK);
    input_fd_ = input[1];
  }
  output_fd_ = output[0];
  errors_fd_ = errors[0];
}

SpawnedProgram::~SpawnedProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (const int fd : {output_fd_, errors_fd_, input_fd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

bool SpawnedProgram::ReadSome(std::chrono::milliseconds bound, bool for_input) {
  // poll ignores negative descriptors, so closed outputs and an unrequested input pipe can stay in
  // the array.
  pollfd fds[3] = {{output_fd_, POLLIN, 0}, {errors_fd_, POLLIN, 0}, {-1, POLLOUT, 0}};
  if (for_input) {
    fds[2].fd = input_fd_;
  }
  const int ready = poll(fds, 3, static_cast<int>(bound.count()));
  if (ready <= 0) {
    return false;
  }
  // Room in the input pipe, or an error on it, goes back to the writer at once; the outputs are
  // read on a later call.
  if (for_input && fds[2].revents != 0) {
    return true;
  }
  bool any = false;
  for (pollfd& entry : fds) {
    if (&entry == &fds[2]) {
      continue;
    }
    // A hangup may arrive without POLLIN, and the read is still needed to see the end and close
    // the descriptor.
    if (entry.fd < 0 || (entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t got = read(entry.fd, buffer, sizeof(buffer));
    if (got > 0) {
      (entry.fd == output_fd_ ? output_ : errors_).append(buffer, static_cast<std::size_t>(got));
      any = true;
    } else {
      close(entry.fd);
      (entry.fd == output_fd_ ? output_fd_ : errors_fd_) = -1;
    }
  }
  // One output ending is still progress while the other is open, so callers keep going.
  return any || output_fd_ >= 0 || errors_fd_ >= 0;
}

bool SpawnedProgram::WaitForLine(const std::string& line, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::size_t end = 0;
    // scanned_ marks the first character not yet examined and is shared with WaitForLineStarting:
    // lines passed over by one call are not seen by the next. An unfinished line stays for later.
    while ((end = output_.find('\n', scanned_)) != std::string::npos) {
      const bool found = output_.compare(scanned_, end - scanned_, line) == 0;
      scanned_ = end + 1;
      if (found) {
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked only after the buffered lines, so a line that arrived just before the end is still
    // found.
    if (left.count() <= 0 || output_fd_ < 0 || !ReadSome(left)) {
      return false;
    }
  }
}

std::string SpawnedProgram::WaitForLineStarting(const std::string& prefix,
                                                std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::size_t end = 0;
    while ((end = output_.find('\n', scanned_)) != std::string::npos) {
      const std::size_t begin = scanned_;
      scanned_ = end + 1;
      // The length check rejects a line shorter than the prefix, where the comparison would run on
      // into the next line.
      if (output_.compare(begin, prefix.size(), prefix) == 0 && end - begin >= prefix.size()) {
        return output_.substr(begin + prefix.size(), end - begin - prefix.size());
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_fd_ < 0 || !ReadSome(left)) {
      return "";
    }
  }
}

bool SpawnedProgram::WriteInput(const std::string& bytes, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(input_fd_, bytes.data() + done, bytes.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    // EAGAIN means the pipe is full. Reading the outputs then lets a child blocked on its own
    // output continue and take more input.
    if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(left, true)) {
      return false;
    }
  }
  return true;
}

void SpawnedProgram::CloseInput() {
  if (input_fd_ >= 0) {
    close(input_fd_);
    input_fd_ = -1;
  }
}

bool SpawnedProgram::WaitForOutput(const std::function<bool(const std::string&)>& done,
                                   std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The predicate sees the whole output from the start, whatever scanned_ says, and is tried
  // before any reading.
  while (!done(output_)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_fd_ < 0 || !ReadSome(left)) {
      return false;
    }
  }
  return true;
}

void SpawnedProgram::Signal(int signal) const {
  // After Wait the child is reaped and pid_ is -1: kill(-1) would signal every process the
  // test may signal, not the child.
  if (pid_ > 0) {
    kill(pid_, signal);
  }
}

int SpawnedProgram::Wait() {
  // A program that reads its input to the end would otherwise never exit.
  CloseInput();
  // Draining comes before waitpid, because a child blocked on a full pipe could not finish.
  while (output_fd_ >= 0 || errors_fd_ >= 0) {
    if (!ReadSome(std::chrono::seconds(60))) {
      break;
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // Keeps Signal and the destructor away from a process id that the system may reuse.
  pid_ = -1;
  // A child ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string BinaryDirectory() {
  // Without the variable the result is "./bin", relative to the current directory.
  const char* directory = std::getenv("KESTROVA_BINARY_DIR");
  return std::string(directory != nullptr ? directory : ".") + "/bin";
}

}  // namespace Kestrova::Testing
