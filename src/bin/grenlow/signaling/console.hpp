// The console signaling path: the operator pastes the offer text on standard
// input and copies the answer text from standard output. No envelope here.
//
// Reading modes (ConHost):
// - line mode (false or absent): one line, up to and including the first LF,
//   or up to the end of input when no LF comes.
// - multi-line mode (true): lines until the first empty line that follows
//   some text, or until the end of input. A line holding nothing but spaces
//   and CR counts as empty, and empty lines before the text are skipped. So a
//   pasted offer, on one line or wrapped over many, is ended by pressing
//   Enter on an empty line (or by Ctrl-D). The end marker is a line break,
//   which is never part of the base64 text.
// In both modes every LF, CR and space is then removed wherever it stands;
// tabs and other characters are left for the decoding to refuse.
//
// Input beyond the offer is left unread: from a file, standard input is
// positioned just after the offer's last line; from a pipe or a stream
// socket, the input is looked at before it is taken and only the offer's
// lines are taken; a terminal hands out one line per read. Reading goes in
// blocks of 64 KiB.
//
// The input read for one offer is bounded by 1 MiB (real offers are a few
// KiB): past it, the run ends with "Cannot read the offer!: the line exceeds
// 1 MiB" (line mode) or "... the lines exceed 1 MiB" (multi-line mode).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "lib/connection_config.hpp"
#include "rtc/session_description.hpp"

namespace grenlow {

inline constexpr std::string_view kCannotReadOfferText = "Cannot read the offer!";
inline constexpr std::string_view kInputNotUtf8Text = "Input not UTF-8";
inline constexpr std::size_t kMaxOfferInput = std::size_t{1024} * 1024;

// The offer text from standard input, in the mode ConHost selects.
// Errors: "Cannot read the offer!: ..." (line mode: a read error or a line
// that is not UTF-8; both modes: input past the bound), "Input not UTF-8:
// ..." (multi-line mode). An absent standard input, or one at its end,
// gives the empty text.
[[nodiscard]] base::Result<std::string> read_console_offer(const osprel::ConnectionConfig& config);

// The same, from any file descriptor.
[[nodiscard]] base::Result<std::string> read_offer_line(int fd);
[[nodiscard]] base::Result<std::string> read_offer_lines(int fd);

// Removes every LF, CR and space.
[[nodiscard]] std::string clean_offer_text(std::string_view raw);

// Writes the answer text of description and one LF to standard output, and
// flushes. Errors: "Could not serialize the localDescription to JSON: ...",
// or "Cannot write the answer: ..." when standard output refuses it.
[[nodiscard]] base::Status print_console_answer(const rtc::RTCSessionDescription& description);

// The answer line on any stream.
[[nodiscard]] base::Status write_answer_line(std::ostream& out, const rtc::RTCSessionDescription& description);

}  // namespace grenlow
