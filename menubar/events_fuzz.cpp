// Fuzz target: the installer's output as the setup window reads it, one JSON
// event per line, arriving in chunks of any size. Whatever the bytes, the
// lines do not depend on where the chunks were cut; exactly the complete
// lines that are UTF-8 come out, as they were sent (a byte-order mark at a
// line's start aside); what is left waits for its line feed; and each line
// renders as its event or as itself.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringDecoder>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "setup_form.h"

using namespace ferrowick::app;

namespace {

// The line as sent, without a byte-order mark at its start.
QByteArray withoutMark(const QByteArray& line) {
  return line.startsWith("\xEF\xBB\xBF") ? line.mid(3) : line;
}

// Well-formed UTF-8 (Unicode's table 3-7): no overlong form, no surrogate,
// nothing above U+10FFFF, no sequence cut short.
bool isUtf8(const QByteArray& bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
  const qsizetype n = bytes.size();
  for (qsizetype i = 0; i < n;) {
    const unsigned c = b[i];
    int more;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + more >= n) return false;
    for (int k = 1; k <= more; ++k) {
      const unsigned t = b[i + k];
      if (t < (k == 1 ? lo : 0x80u) || t > (k == 1 ? hi : 0xBFu)) return false;
    }
    i += more + 1;
  }
  return true;
}

void checkRendered(const QString& line) {
  const std::optional<QString> shown = RenderEvent(line);
  if (line.isEmpty() && shown) std::abort();
  if (!shown) return;
  // Each event kind has its mark; any other line is shown unchanged.
  static const QStringList marks = {"\u25b8 ", "  \u2713 ", "  ! ", "  \u2717 ", "  "};
  if (*shown == line) return;
  for (const QString& m : marks) {
    if (shown->startsWith(m)) return;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the chunk sizes, the rest is the output.
  const unsigned step = data[0] % 13 + 1;
  const QByteArray output(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

  LineBuffer whole;
  const QStringList lines = whole.feed(output);

  LineBuffer chunked;
  QStringList pieces;
  for (qsizetype at = 0, n = 0; at < output.size(); at += n) {
    n = std::min<qsizetype>(step + (at % 3), output.size() - at);
    pieces += chunked.feed(output.mid(at, n));
  }
  if (pieces != lines || chunked.pending() != whole.pending()) std::abort();

  const qsizetype lastFeed = output.lastIndexOf('\n');
  if (whole.pending() != output.mid(lastFeed + 1)) std::abort();
  QStringList expected;
  if (lastFeed >= 0) {
    for (const QByteArray& sent : output.left(lastFeed).split('\n')) {
      if (!isUtf8(sent)) continue;
      // One mark at the start goes; any after it is text.
      QStringDecoder exact(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
      expected.append(exact(withoutMark(sent)));
    }
  }
  if (lines != expected) std::abort();

  for (const QString& line : lines) checkRendered(line);
  (void)FormFromSettings(output);
  return 0;
}
