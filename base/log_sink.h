// The record of one log message and the sinks that receive finished messages.
//
// A message's text lives in a fixed 15,000-character buffer inside its record;
// text streamed beyond that is dropped without a mark, and the stream's bad
// bit is set at the first short write so the rest of the statement adds
// nothing.
#ifndef BASE_LOG_SINK_H_
#define BASE_LOG_SINK_H_

#include <cstddef>
#include <cstdint>
#include <streambuf>

#include "absl/container/inlined_vector.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

class LogSink;

// A stream buffer over a caller's character array. Putting more than fits
// stores what fits and reports the short count; single characters beyond the
// end fail.
class SpanStreambuf : public std::streambuf {
 public:
  SpanStreambuf(char* begin, size_t size);
  ~SpanStreambuf() override;

  SpanStreambuf(const SpanStreambuf&) = delete;
  SpanStreambuf& operator=(const SpanStreambuf&) = delete;

  // Empties the put area.
  void Reset() { setp(pbase(), epptr()); }

  // The characters put so far.
  absl::string_view written() const {
    return absl::string_view(pbase(), static_cast<size_t>(pptr() - pbase()));
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
};

// Everything a sink learns about one message. One heap object per message;
// the text is never copied out of `buffer` before it is sent.
struct LogMessageData {
  static constexpr size_t kBufferSize = 15000;

  // `file` may be null (empty names). `severity` is stored normalised.
  LogMessageData(const char* file, int line, int severity, bool prefix,
                 absl::Time timestamp, uint32_t thread_id);

  LogMessageData(const LogMessageData&) = delete;
  LogMessageData& operator=(const LogMessageData&) = delete;

  // Makes the record as new for another message; the buffer is emptied.
  void Reset(const char* file, int line, int severity, bool prefix, absl::Time timestamp,
             uint32_t thread_id);

  // Replaces both file names; `base_filename` becomes the text after the
  // last '/' or '\'.
  void SetFilename(absl::string_view file);

  absl::string_view full_filename;
  absl::string_view base_filename;
  int line;
  bool prefix;
  int severity;
  int verbose_level = -1;  // -1: not a verbose message
  absl::Time timestamp;
  uint32_t thread_id;
  absl::string_view text;  // set at flush: no prefix, no newline
  bool flushed = false;
  bool first_fatal = false;
  bool fail_quietly = false;
  bool append_error_text = false;
  absl::InlinedVector<LogSink*, 16> extra_sinks;
  bool extra_sinks_only = false;
  char buffer[kBufferSize];
  SpanStreambuf streambuf;
};

// Receives finished messages. Owned by whoever registers it; registries keep
// only pointers. May be called from several threads at once.
class LogSink {
 public:
  virtual ~LogSink();
  virtual void Send(const LogMessageData& data) = 0;
};

#endif  // BASE_LOG_SINK_H_
