// Inputs for the stress test of the real binary, written with the project's
// own encoder, and a runner that reports a command's time and peak memory.
//
//   stress_gen deep FILE LEVELS [checksum]  account file nested LEVELS deep
//   stress_gen big FILE MIB                 account file of at least MIB MiB
//   stress_gen settings FILE KIB            account file of about KIB KiB
//                                           shaped like a real one (many
//                                           small sections and values)
//   stress_gen accounts FOLDER COUNT        COUNT small account files
//   stress_gen many-formations FILE COUNT   package with COUNT formations
//   stress_gen wide-package FILE COUNT      package of one formation with
//                                           COUNT probes
//   stress_gen unknown-members FILE MIB     package with MIB MiB of ignored,
//                                           deeply nested members
//   stress_gen measure LABEL -- COMMAND...  runs COMMAND; prints its wall
//                                           time and peak resident memory
//                                           to standard error; exits with
//                                           its status

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "marshal/adler32.hpp"
#include "marshal/json/ordered_members.hpp"
#include "marshal/json/typed_json.hpp"
#include "marshal/writer.hpp"
#include "package/package.hpp"
#include "settings/formations.hpp"
#include "support/synthetic_settings.hpp"

namespace {

using qpf::marshal::JsonValue;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::string_view kDeepMarker = "@@deep-marker@@";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "stress_gen: %s\n", message.c_str());
  std::exit(2);
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path);
}

std::string encode(const JsonValue& tree, bool checksum) {
  auto value = qpf::marshal::json_to_value(tree);
  if (!value) die("tree does not rebuild: " + value.error().text());
  auto bytes =
      qpf::marshal::encode_marshal(value->root(), {.checksum = checksum, .sequential_flag = 1});
  if (!bytes) die("tree does not encode: " + bytes.error().text());
  return std::move(*bytes);
}

// A settings root whose ui section holds one formation, "Old", id 1.
JsonValue settings_root() {
  JsonValue dictionary = JsonValue::object();
  dictionary["int:1"] = qpf::settings::formation_entry({1, "Old", {{1.0, 2.0, 3.0, 4.0}}});
  JsonValue root = JsonValue::object();
  root[std::string(qpf::settings::kUiKey)][std::string(qpf::settings::kFormationsKey)] =
      qpf::settings::formations_record(1, std::move(dictionary));
  return root;
}

std::uint32_t adler32(std::string_view bytes) {
  std::uint32_t a = 1, b = 0;
  for (const char c : bytes) {
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// The root is level 1 and its member "bytes:deep" level 2; that member is a
// chain of TUPLE1 (0x25) ending in NONE (0x01), spliced in as raw bytes so
// that levels the writer refuses can be produced too. Without a checksum
// the reader counts exactly `levels`; with one, one level more.
std::string deep_account(int levels, bool checksum) {
  if (levels < 3) die("deep needs at least 3 levels");
  JsonValue root = settings_root();
  root["bytes:deep"] = "bytes:" + std::string(kDeepMarker);
  std::string stream = encode(root, checksum);
  const std::size_t at = stream.find(kDeepMarker);
  // The marker is a short byte string: its tag and one length byte precede it.
  if (at == std::string::npos || at < 2 ||
      static_cast<unsigned char>(stream[at - 1]) != kDeepMarker.size()) {
    die("unexpected encoding of the marker");
  }
  const std::string chain = std::string(static_cast<std::size_t>(levels - 2), '\x25') + '\x01';
  stream.replace(at - 2, kDeepMarker.size() + 2, chain);
  if (checksum) {
    // 7D 01 1C, the u32 checksum at offsets 3..6, the value from offset 7.
    const std::uint32_t sum = adler32(std::string_view(stream).substr(7));
    for (int i = 0; i < 4; ++i) stream[3 + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
  }
  return stream;
}

// Pseudo-random blobs (rendered as base64) and many small members.
std::string big_account(std::size_t mib) {
  JsonValue root = settings_root();
  std::mt19937_64 random(42);
  std::size_t blobs = mib > 2 ? mib - 2 : 1;
  for (std::size_t i = 0; i < blobs; ++i) {
    std::string blob(kMiB, '\0');
    for (std::size_t k = 0; k + 8 <= blob.size(); k += 8) {
      const std::uint64_t word = random();
      for (std::size_t b = 0; b < 8; ++b) blob[k + b] = static_cast<char>((word >> (8 * b)) & 0xFF);
    }
    root["bytes:blob" + std::to_string(i)] = qpf::marshal::bytes_text(blob);
  }
  // Inserted without the member search of operator[], which would be quadratic.
  qpf::marshal::OrderedMembers small(100000);
  for (int i = 0; i < 100000; ++i) small.insert("bytes:setting" + std::to_string(i), i * 0.5);
  root["bytes:many"] = small.take();
  std::string stream = encode(root, true);
  if (stream.size() < mib * kMiB) {
    root["bytes:padding"] = "bytes:" + std::string(mib * kMiB - stream.size(), 'p');
    stream = encode(root, true);
  }
  return stream;
}

void write_accounts(const std::string& folder, int count) {
  const std::string stream = encode(settings_root(), false);
  for (int i = 1; i <= count; ++i) {
    write_file(folder + "/core_user_" + std::to_string(i) + ".dat", stream);
  }
}

std::string many_formations(int count) {
  qpf::package::Package package{
      std::string(qpf::package::kPackageFormat), qpf::package::kPackageVersion, {}};
  for (int i = 1; i <= count; ++i) {
    package.formations.push_back({i, "F" + std::to_string(i), {{1.0, 2.0, 3.0, 4.0}}});
  }
  return qpf::package::package_to_text(package);
}

// The probes in the short form that a package may take, arrays of four
// numbers: 2,000,000 probes take some 40 MB.
std::string wide_package(int probes) {
  std::string text =
      "{\"format\": \"vorn-probe-formations\", \"version\": 1, \"formations\": [{\"id\": 1, "
      "\"name\": \"Wide\", \"probes\": [";
  for (int i = 0; i < probes; ++i) {
    text += i > 0 ? ", [" : "[";
    text += std::to_string(i % 1000) + ", " + std::to_string(i / 1000 % 1000) + ", " +
            std::to_string(i % 7) + ", 50]";
  }
  text += "]}]}\n";
  return text;
}

// A valid package whose formation carries one ignored member nested a
// million levels deep, followed at the top level by an ignored member of
// many nested objects, up to `mib` MiB in all.
std::string unknown_members(std::size_t mib) {
  std::string text =
      "{\"format\": \"vorn-probe-formations\", \"version\": 1, \"formations\": [{\"id\": 4, "
      "\"name\": \"Kept\", \"probes\": [[1, 2, 3, 4]], \"notes\": ";
  const std::size_t depth = 1000000;
  text.append(depth, '[');
  text.append(depth, ']');
  text += "}], \"extra\": [";
  const std::string item = R"({"a": {"b": [1, 2.5, "three", {"c": null, "d": [true, false]}]}})";
  while (text.size() + item.size() + 4 < mib * kMiB) {
    text += item;
    text += ", ";
  }
  text += "0]}";
  return text;
}

int measure(const std::string& label, char** command) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    execvp(command[0], command);
    std::perror(command[0]);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) < 0) die("wait failed");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%-40s %8.2f s  peak %7.1f MiB\n", label.c_str(), seconds,
               static_cast<double>(usage.ru_maxrss) / 1024.0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 4 && args[0] == "measure" && args[2] == "--") {
    return measure(args[1], argv + 4);
  }
  if (args.size() < 3) die("usage: see the comment at the top of stress_gen.cpp");
  const std::string& what = args[0];
  const std::string& path = args[1];
  const long number = std::strtol(args[2].c_str(), nullptr, 10);
  if (what == "deep") {
    write_file(path, deep_account(static_cast<int>(number), args.size() > 3));
  } else if (what == "big") {
    write_file(path, big_account(static_cast<std::size_t>(number)));
  } else if (what == "settings") {
    write_file(path,
               qpf::bench::synthetic_settings_stream(static_cast<std::size_t>(number) << 10, 3));
  } else if (what == "accounts") {
    write_accounts(path, static_cast<int>(number));
  } else if (what == "many-formations") {
    write_file(path, many_formations(static_cast<int>(number)));
  } else if (what == "wide-package") {
    write_file(path, wide_package(static_cast<int>(number)));
  } else if (what == "unknown-members") {
    write_file(path, unknown_members(static_cast<std::size_t>(number)));
  } else {
    die("unknown input kind " + what);
  }
  return 0;
}
