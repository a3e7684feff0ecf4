/*
 * Generates a settings stream by writing marshal tags directly, with a fixed-seed generator
 * choosing the contents. The entries go into a body first, the ui section ahead of the ordinary
 * ones, because the root's entry count precedes them and is known only at the end. The checksum is
 * then taken over the finished root and placed in front of it. Dict entries are written value
 * first, then key, and every change to the order of random draws changes the bytes that follow.
 */
#include "synthetic_settings.hpp"

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "marshal/adler32.hpp"
#include "marshal/writer.hpp"

namespace qpf::bench {
namespace {

// Writes raw stream bytes; unlike the program's writer it can set the shared
// flag and emit references, which the reader must handle in real files.
class Emitter {
 public:
  std::string out;

  void byte(std::uint8_t b) { out.push_back(static_cast<char>(b)); }
  void le(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Sizes up to 254 take one byte. From 255 on, the byte FF announces a four-byte little-endian
  // size: 300 becomes FF 2C 01 00 00.
  void length(std::size_t n) {
    if (n < 0xFF) return byte(static_cast<std::uint8_t>(n));
    byte(0xFF);
    le(n, 4);
  }
  void bytes(std::string_view s) {
    // The short form has a single size byte, which limits it to 255. The test on multiples of
    // three mixes both string forms in one stream: "ui" has two bytes and so takes the 0x13 form.
    if (s.size() < 256 && s.size() % 3 == 0) {
      byte(0x10);  // STR_SHORT
      byte(static_cast<std::uint8_t>(s.size()));
    } else {
      byte(0x13);  // BUFFER
      length(s.size());
    }
    out.append(s);
  }
  void text(std::string_view s) {
    byte(0x2E);
    length(s.size());
    out.append(s);
  }
  // Picks the narrowest width that holds the value: -1 becomes 06 FF, while 200 is past the
  // one-byte range and becomes 05 C8 00.
  void integer(std::int64_t v) {
    if (v >= -128 && v <= 127) return byte(0x06), le(static_cast<std::uint64_t>(v), 1);
    if (v >= -32768 && v <= 32767) return byte(0x05), le(static_cast<std::uint64_t>(v), 2);
    if (v >= INT32_MIN && v <= INT32_MAX) return byte(0x04), le(static_cast<std::uint64_t>(v), 4);
    byte(0x03);
    le(static_cast<std::uint64_t>(v), 8);
  }
  void floating(double d) {
    byte(0x0A);
    le(std::bit_cast<std::uint64_t>(d), 8);
  }
  // Opens a container; a shared one takes the next slot number.
  void container(std::uint8_t tag, std::size_t n, bool shared = false) {
    byte(static_cast<std::uint8_t>(tag | (shared ? 0x40 : 0)));
    if (shared) ++slots;
    // Only these three tags are followed by a count. The pair tag 0x2C has none, so its n is not
    // written and the caller must emit exactly two values.
    if (tag == 0x14 || tag == 0x15 || tag == 0x16) length(n);
  }
  void reference(std::size_t slot) {
    byte(0x1B);
    length(slot);
  }
  std::size_t slots = 0;
};

class Random {
 public:
  std::uint64_t next() {
    // A linear congruential step, wrapping modulo 2^64. Its low bits repeat with short periods, so
    // the shift drops 17 of them and results stay below 2^47.
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 17;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_ = 0x5EED;
};

constexpr std::string_view kWords[] = {
    "window",   "overview", "columns", "brackets", "probe", "scanner", "audio",   "camera",
    "tracking", "filter",   "preset",  "layout",   "chat",  "market",  "fitting", "drone"};

// The words contain no digits, so names with different i always differ. Passing the loop index
// therefore keeps the keys within one dict unique.
std::string setting_name(Random& rng, std::size_t i) {
  std::string name(kWords[rng.below(std::size(kWords))]);
  name += '.';
  name += kWords[rng.below(std::size(kWords))];
  name += std::to_string(i);
  return name;
}

// One setting value; `shared` remembers slots that may be referred to.
void setting_value(Emitter& e, Random& rng, std::vector<std::size_t>& shared, int depth) {
  // At depth 0 only the first eight cases, which hold no nested values, can be drawn. Pairs and
  // nested dicts pass depth - 1, so the recursion ends.
  switch (rng.below(depth > 0 ? 12 : 8)) {
    case 0:
      e.integer(static_cast<std::int64_t>(rng.below(100)));
      break;
    case 1:
      e.integer(static_cast<std::int64_t>(rng.next() % 4000000000ull) - 2000000000);
      break;
    case 2:
      e.floating(static_cast<double>(rng.below(1 << 20)) / 64.0);
      break;
    case 3:
      // The escape is a three-byte UTF-8 character, so these texts are not plain ASCII and their
      // length counts bytes, not characters.
      e.text(setting_name(rng, rng.below(1000)) + " \xE2\x80\x94 value");
      break;
    case 4:
      e.byte(rng.below(2) ? 0x1F : 0x20);
      break;
    case 5:
      e.bytes(setting_name(rng, rng.below(100)));
      break;
    case 6:
      e.byte(0x01);
      break;
    case 7:
      // References point only to lists already recorded. Until there is one, and in three draws of
      // four after that, a wide integer is written instead.
      if (!shared.empty() && rng.below(4) == 0) {
        e.reference(shared[rng.below(shared.size())]);
      } else {
        e.integer(static_cast<std::int64_t>(rng.next()));
      }
      break;
    case 8: {  // a window rectangle
      e.container(0x14, 4);
      for (int k = 0; k < 4; ++k) e.integer(static_cast<std::int64_t>(rng.below(3000)));
      break;
    }
    case 9: {  // a list of ids, sometimes shared
      const std::size_t n = 2 + rng.below(12);
      const bool is_shared = rng.below(8) == 0;
      if (is_shared) shared.push_back(e.slots);
      e.container(0x15, n, is_shared);
      // The elements are plain integers, so no reference can occur inside the list it names.
      for (std::size_t k = 0; k < n; ++k) e.integer(static_cast<std::int64_t>(rng.below(90000000)));
      break;
    }
    case 10: {  // a pair
      e.container(0x2C, 2);
      e.floating(static_cast<double>(rng.below(1000)) / 8.0);
      setting_value(e, rng, shared, depth - 1);
      break;
    }
    default: {  // a small nested dict
      const std::size_t n = 1 + rng.below(5);
      e.container(0x16, n);
      for (std::size_t k = 0; k < n; ++k) {
        setting_value(e, rng, shared, depth - 1);
        e.bytes(setting_name(rng, k));
      }
    }
  }
}

void section(Emitter& e, Random& rng, std::vector<std::size_t>& shared) {
  // Between 20 and 59 settings; the count is drawn first because it is written ahead of the
  // entries.
  const std::size_t n = 20 + rng.below(40);
  e.container(0x16, n);
  for (std::size_t k = 0; k < n; ++k) {
    setting_value(e, rng, shared, 3);
    e.bytes(setting_name(rng, k));
  }
}

void ui_section(Emitter& e, Random& rng, std::size_t formations) {
  e.container(0x16, 2);
  // value: the formations record, then its key
  e.container(0x2C, 2);
  e.byte(0x2F);  // LONG stamp, a Windows file time
  e.length(8);
  e.le(133500000000000000ull, 8);
  e.container(0x16, formations);
  for (std::size_t f = 0; f < formations; ++f) {
    e.container(0x2C, 2);
    e.text("Formation " + std::to_string(f));
    const std::size_t probes = 1 + rng.below(8);
    e.container(0x15, probes);
    for (std::size_t p = 0; p < probes; ++p) {
      e.container(0x2C, 2);
      e.container(0x14, 3);
      for (int k = 0; k < 3; ++k) e.floating(static_cast<double>(rng.below(1 << 16)) - 32768.0);
      e.floating(37399467675.0);
    }
    // Ids run from 1, so the selected id 1 written below names the first formation. The caller
    // skips this section when there are no formations.
    e.integer(static_cast<std::int64_t>(f + 1));  // key
  }
  e.bytes("probescanning.customFormations");
  e.container(0x2C, 2);
  e.byte(0x08);
  e.integer(1);
  e.bytes("probescanning.selectedFormationID");
}

}  // namespace

std::string synthetic_settings_stream(std::size_t approx_bytes, std::size_t formations) {
  Emitter body;
  Random rng;
  std::vector<std::size_t> shared;
  std::size_t entries = 0;
  if (formations > 0) {
    ui_section(body, rng, formations);
    body.bytes("ui");
    ++entries;
  }
  // The size is checked before each whole section, so the last one may run past approx_bytes. With
  // approx_bytes 0 no section is written.
  while (body.out.size() + 16 < approx_bytes) {
    section(body, rng, shared);
    // The running count keeps root keys distinct: numbering starts at section.0, or at section.1
    // when ui came first.
    body.bytes("section." + std::to_string(entries));
    ++entries;
  }
  Emitter root;
  // The root is not shared, so putting it in front of the body shifts no slot numbers.
  root.container(0x16, entries);
  root.out += body.out;

  std::string stream = "\x7D\x01\x1C";
  // The sum covers the root alone, not the three leading bytes, and is stored low byte first.
  const std::uint32_t sum = marshal::adler32(root.out);
  for (int i = 0; i < 4; ++i) stream.push_back(static_cast<char>(sum >> (8 * i)));
  stream += root.out;
  return stream;
}

std::string synthetic_settings_stream(std::size_t approx_bytes) {
  return synthetic_settings_stream(approx_bytes, 0);
}

}  // namespace qpf::bench
