// An input stream over a file descriptor whose reads give up when a stop
// signal arrives (stop_signal.h). The standard library's file streams read
// again when a signal interrupts them, so that a load waiting for the next
// line of a pipe would never notice a Ctrl-C; this one ends its input.
#pragma once

#include <istream>
#include <streambuf>
#include <string>

namespace kvnutil {

class InterruptibleInput : public std::istream {
 public:
  // Reads the descriptor `fd` (not closed at the end).
  explicit InterruptibleInput(int fd);
  // Opens the host file `path` for reading; fail() when it cannot be.
  explicit InterruptibleInput(const std::string& path);
  ~InterruptibleInput() override;
  InterruptibleInput(const InterruptibleInput&) = delete;
  InterruptibleInput& operator=(const InterruptibleInput&) = delete;

 private:
  class Buffer : public std::streambuf {
   public:
    int fd = -1;

   protected:
    int_type underflow() override;

   private:
    char data_[65536];
  };
  Buffer buffer_;
  bool owned_ = false;
};

}  // namespace kvnutil
