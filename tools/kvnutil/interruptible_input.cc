// kvnutil is built for POSIX hosts only, so this file uses read() directly.
#include "tools/kvnutil/interruptible_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tools/kvnutil/stop_signal.h"

namespace kvnutil {

InterruptibleInput::Buffer::int_type InterruptibleInput::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    const ssize_t n = ::read(fd, data_, sizeof data_);
    if (n > 0) {
      setg(data_, data_, data_ + n);
      return traits_type::to_int_type(data_[0]);
    }
    if (n == 0) return traits_type::eof();
    if (errno == EINTR) {
      if (stopSignal() != 0) return traits_type::eof();
      continue;
    }
    // The stream turns this into its bad state: a read error, not an end.
    throw std::ios_base::failure("read error");
  }
}

InterruptibleInput::InterruptibleInput(int fd) : std::istream(nullptr) {
  buffer_.fd = fd;
  rdbuf(&buffer_);
}

InterruptibleInput::InterruptibleInput(const std::string& path) : std::istream(nullptr) {
  buffer_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  owned_ = buffer_.fd >= 0;
  rdbuf(&buffer_);
  if (buffer_.fd < 0) setstate(std::ios::failbit);
}

InterruptibleInput::~InterruptibleInput() {
  if (owned_) ::close(buffer_.fd);
}

}  // namespace kvnutil
