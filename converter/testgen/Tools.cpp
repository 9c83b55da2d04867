/*
 * Runs outside programs and turns ffmpeg's output into frames and samples in memory. The runner
 * starts a child, drains its two output pipes until both close, then reaps it and reports its
 * status. Both encoders build a command line for it, let ffmpeg write into a temporary folder, and
 * read the files back before the folder is removed on return.
 */
#include "converter/testgen/Tools.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace vsp::converter::testgen {

namespace fs = std::filesystem;

RunResult Run(const std::vector<std::string>& argv) {
  RunResult result;
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; only the copies made as 1 and
  // 2 survive there.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must hold at least the program name.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned == 0) {
    // Drain both pipes together so that neither fills up and stalls the child.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char chunk[65536];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // A hang-up still leads to a read, since data may remain in the pipe; only a read of 0 or
        // a real error ends that stream.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) {
          sinks[i]->append(chunk, size_t(n));
        } else if (n == 0 || errno != EINTR) {
          // poll ignores negative descriptors, so the finished pipe no longer wakes the loop.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return result;
}

std::optional<std::vector<Bytes>> EncodeFrames(const FrameRequest& r) {
  TempDir dir;
  const bool mjpeg = r.codec == VideoCodec::MotionJpeg;
  // With the default request this gives testsrc=size=176x144:rate=30.
  const std::string source =
      r.source + "=size=" + std::to_string(r.width) + "x" + std::to_string(r.height) + ":rate=30";
  std::vector<std::string> argv = {"ffmpeg",
                                   "-nostdin",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   source,
                                   "-frames:v",
                                   std::to_string(r.count),
                                   "-q:v",
                                   std::to_string(r.quality)};
  if (mjpeg) {
    argv.insert(argv.end(), {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"});
  } else {
    // Without B-frames the coded order is the display order, so the numbered files follow the
    // source frame by frame.
    argv.insert(argv.end(), {"-c:v", "mpeg4", "-g", std::to_string(r.gop), "-bf", "0"});
  }
  argv.insert(argv.end(), {"-f", "image2", (dir.path() / "f%06d.bin").string()});
  if (Run(argv).status != 0) return std::nullopt;

  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path());
  // Directory order is unspecified; the zero-padded numbers make name order frame order, f000002
  // before f000010.
  std::sort(names.begin(), names.end());
  std::vector<Bytes> frames;
  for (const auto& name : names) {
    Bytes frame = ReadFile(name);
    if (frame.empty()) return std::nullopt;
    frames.push_back(mjpeg ? std::move(frame) : StripVisualObjectHeader(frame));
  }
  // A short run counts as failure, so callers get exactly the requested number of frames.
  if (frames.size() != size_t(r.count)) return std::nullopt;
  return frames;
}

// Each sample is one byte, so 10 seconds give about 80000 bytes.
std::optional<Bytes> EncodeMulaw(double seconds, int frequency) {
  TempDir dir;
  const fs::path out = dir / "a.ul";
  const RunResult run =
      Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
           "sine=frequency=" + std::to_string(frequency) + ":sample_rate=8000", "-t",
           std::to_string(seconds), "-f", "mulaw", out.string()});
  if (run.status != 0) return std::nullopt;
  return ReadFile(out);
}

}  // namespace vsp::converter::testgen
