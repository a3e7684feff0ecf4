// Writes the bundled example settings folder with the project's own encoder.
//
//   make-examples FOLDER          writes the example account files into FOLDER
//   make-examples --check FOLDER  exits 1 unless FOLDER holds exactly those bytes
//
// Everything is fixed in this file (no clock, no randomness), so every run
// gives the same bytes and the committed examples can be checked against it.

#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marshal/writer.hpp"
#include "platform/platform.hpp"
#include "support/marshal_value.hpp"

namespace {

using namespace qpf::marshal;

// A Windows file time: 2024-03-01 12:00:00 UTC, the stamp of the last save by
// the game.
constexpr std::int64_t kStamp = 133537680000000000;

// The probe ranges the scanner offers, in metres.
constexpr double kRange4Au = 598391482800.0;
constexpr double kRange1Au = 149597870700.0;
constexpr double kRangeQuarterAu = 37399467675.0;
constexpr double kRangeHalfAu = 74798935350.0;

MarshalValue bytes(std::string_view data) { return Bytes{std::string(data)}; }
MarshalValue utf8(std::string_view text) { return Utf8{std::string(text)}; }
MarshalValue integer(std::int64_t value) { return Int{value}; }
MarshalValue real(double value) { return Float{value}; }
MarshalValue long_int(const BigInt& value) { return Long{value}; }
MarshalValue global(std::string_view name) { return Global{std::string(name)}; }

MarshalValue tuple(ValueList values) { return Tuple{std::move(values)}; }
MarshalValue list(ValueList values) { return List{std::move(values)}; }
MarshalValue dict(PairList pairs) { return Dict{std::move(pairs)}; }

MarshalValue instance(std::string_view class_name, MarshalValue state) {
  return Instance{std::string(class_name), Box<MarshalValue>(std::move(state))};
}

struct ProbeValues {
  double x, y, z, range;
};

MarshalValue probe(const ProbeValues& p) {
  return tuple({tuple({real(p.x), real(p.y), real(p.z)}), real(p.range)});
}

// A formations dictionary member: Int id -> (name, [probes]).
DictEntry formation(std::int64_t id, MarshalValue name, const std::vector<ProbeValues>& probes) {
  ValueList entries;
  for (const auto& p : probes) entries.push_back(probe(p));
  return {integer(id), tuple({std::move(name), list(std::move(entries))})};
}

std::vector<ProbeValues> ring(double radius, double range) {
  return {{0.0, 0.0, 0.0, range},           {radius, 0.0, 0.0, range},
          {-radius, 0.0, 0.0, range},       {0.0, 0.0, radius, range},
          {0.0, 0.0, -radius, range},       {0.0, radius * 0.5, 0.0, range},
          {0.0, -radius * 0.5, 0.0, range}, {radius * 0.7, 0.0, radius * 0.7, range}};
}

MarshalValue formations_record(PairList members) {
  return tuple({long_int(kStamp), dict(std::move(members))});
}

MarshalValue selection_record(std::int64_t id) {
  return tuple({bytes("probescanning"), integer(id)});
}

// A window layout the way the client pickles it: a reduce record rebuilding
// an ordered dictionary.
MarshalValue window_layout() {
  Reduce layout;
  layout.callable = Box<MarshalValue>(global("collections.OrderedDict"));
  layout.args = Box<MarshalValue>(tuple({}));
  layout.dict_items.push_back(
      {utf8("overview"), tuple({integer(12), integer(40), integer(420), integer(610)})});
  layout.dict_items.push_back(
      {utf8("probeScanner"), tuple({integer(460), integer(40), integer(380), integer(520)})});
  return layout;
}

// The first account: a full set of sections, a checksum block, a selection
// that points at an existing formation, a built-in formation with a negative
// id, and values of the rarer kinds.
MarshalValue first_account() {
  PairList formations;
  formations.push_back(formation(-1, utf8("Default"), ring(4000000.0, kRange4Au)));
  formations.push_back(formation(1, utf8("Wide sweep"), ring(7500000.0, kRange4Au)));
  formations.push_back(formation(3, utf8("Pinpoint"),
                                 {{0.0, -0.01953125, 0.0, kRangeQuarterAu},
                                  {0.0, 24576.0, 0.0, kRangeQuarterAu},
                                  {0.0, -24576.0, 0.0, kRangeQuarterAu},
                                  {24576.0, 0.0, 0.0, kRangeQuarterAu}}));
  formations.push_back(formation(4, utf8("Combat"), ring(3272105728.0, kRangeHalfAu)));

  PairList ui{
      {bytes("probescanning.customFormations"), formations_record(std::move(formations))},
      {bytes("probescanning.selectedFormationID"), selection_record(3)},
      {bytes("windowLayout"), window_layout()},
      {bytes("overviewColumns"),
       list({utf8("ICON"), utf8("DISTANCE"), utf8("NAME"), utf8("TYPE")})},
  };
  PairList audio{
      {bytes("masterVolume"), real(0.75)},
      {bytes("muted"), MarshalValue(Bool{false})},
      {bytes("lastDevice"), MarshalValue(None{})},
  };
  PairList graphics{
      {bytes("uiScale"), real(1.25)},
      {bytes("presets"), dict({{real(0.9), utf8("compact")}, {real(1.1), utf8("large")}})},
      {bytes("shaderCache"), bytes(std::string_view("\xff\x00\x9c\x80\x01QEL", 8))},
  };
  PairList market{
      // Regional price history keyed by (region, type).
      {tuple({integer(10000002), integer(34)}), long_int(BigInt("123456789012345678901234567890"))},
      {tuple({integer(10000043), integer(35)}), long_int(BigInt(-42))},
  };
  return dict({
      {bytes("ui"), dict(std::move(ui))},
      {bytes("audio"), dict(std::move(audio))},
      {bytes("graphics"), dict(std::move(graphics))},
      {bytes("market"), dict(std::move(market))},
      {bytes("chatSettings"),
       instance("utillib.KeyVal", dict({{utf8("fontSize"), integer(12)},
                                        {utf8("channels"), list({integer(-1), integer(1)})}}))},
      {bytes("loginCount"), integer(4096)},
  });
}

// The second account: no checksum block, a byte-string formation name, a
// name outside ASCII, and a selection that points at no formation.
MarshalValue second_account() {
  PairList formations;
  formations.push_back(formation(2, bytes("Relic sites"), ring(1282048.0, kRange1Au)));
  formations.push_back(formation(6,
                                 utf8("\xc3\x9c"
                                      "berblick"),
                                 ring(5043712.0, kRange4Au)));
  PairList ui{
      {bytes("probescanning.selectedFormationID"), selection_record(9)},
      {bytes("probescanning.customFormations"), formations_record(std::move(formations))},
      {bytes("neocom"), list({global("neocom.inventory"), global("neocom.map")})},
  };
  return dict({
      {bytes("audio"), dict({{bytes("masterVolume"), real(0.3)}})},
      {bytes("ui"), dict(std::move(ui))},
      {bytes("session"), dict({{bytes("lastLogin"), long_int(BigInt(kStamp))}})},
  });
}

// An account copied by hand under a name that is not numbered: the folder
// listing takes it, the drive scan does not. It has never stored a formation
// and has no ui section yet.
MarshalValue copied_account() {
  return dict({
      {bytes("audio"), dict({{bytes("masterVolume"), real(1.0)}})},
      {bytes("graphics"), dict({{bytes("uiScale"), real(1.0)}})},
  });
}

struct ExampleFile {
  const char* name;
  MarshalValue value;
  bool checksum;
};

std::vector<ExampleFile> example_files() {
  std::vector<ExampleFile> files;
  files.push_back({"core_user_12345678.dat", first_account(), true});
  files.push_back({"core_user_87654321.dat", second_account(), false});
  files.push_back({"core_user_abc.dat", copied_account(), false});
  return files;
}

int run(const qpf::platform::Path& folder, bool check) {
  int status = 0;
  for (const auto& file : example_files()) {
    const auto path = folder / file.name;
    auto encoded = encode_marshal(build_tree(file.value).root(), EncodeOptions{file.checksum, 1});
    if (!encoded) {
      std::cerr << file.name << ": " << encoded.error().text() << "\n";
      return 1;
    }
    if (check) {
      auto present = qpf::platform::read_file(path);
      if (!present || *present != *encoded) {
        std::cerr << qpf::platform::display(path) << " differs from the generated file\n";
        status = 1;
      }
      continue;
    }
    if (auto written = qpf::platform::write_file(path, *encoded); !written) {
      std::cerr << qpf::platform::display(path) << ": " << written.error().text() << "\n";
      return 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1) return run(qpf::platform::path_from_utf8(args[0]), false);
  if (args.size() == 2 && args[0] == "--check") {
    return run(qpf::platform::path_from_utf8(args[1]), true);
  }
  std::cerr << "usage: make-examples [--check] FOLDER\n";
  return 2;
}
