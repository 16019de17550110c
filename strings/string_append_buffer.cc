/*
 * With no put area set up, characters and blocks go straight to the target, and nothing awaits a
 * flush.
 */
#include "strings/string_append_buffer.h"

StringAppendBuffer::int_type StringAppendBuffer::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    target_->push_back(traits_type::to_char_type(c));
  }
  return 1;
}

std::streamsize StringAppendBuffer::xsputn(const char* data, std::streamsize n) {
  target_->append(data, n);
  return n;
}
