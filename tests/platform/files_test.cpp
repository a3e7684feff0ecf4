// Reading, rewriting and copying whole files, and the error texts they give.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace qpf::platform {
namespace {

using qpf::testing::read_bytes;
using qpf::testing::TempDir;
using qpf::testing::write_bytes;

namespace fs = std::filesystem;

#ifdef _WIN32
// Windows tells a missing file (2) from a missing folder on the way to it (3), so the tests need a
// name for each.
constexpr int kNotFound = 2;      // ERROR_FILE_NOT_FOUND
constexpr int kPathNotFound = 3;  // ERROR_PATH_NOT_FOUND
constexpr int kAccessDenied = 5;  // ERROR_ACCESS_DENIED
#else
// POSIX has one code for both kinds of missing path, so the first two names are equal here.
constexpr int kNotFound = ENOENT;
constexpr int kPathNotFound = ENOENT;
constexpr int kAccessDenied = EACCES;
#endif

// Every byte value, a NUL in the middle, and more than one read chunk.
std::string sample_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // 7 is odd, so i * 7 runs through all 256 byte values before it repeats. Adding i / 256 shifts
  // each block of 256 by one against the block before it: byte 0 is 0 and byte 256 is 1, so a
  // block copied to its neighbour's place is noticed.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

// The shape every operating-system error text has: "<message> (os error <code>)",
// the message without the line break a message table appends.
void expect_os_error(const OsError& error, int code) {
  EXPECT_EQ(error.code, code);
  // Fatal because back() on an empty string is undefined. It ends only this helper; the calling
  // test goes on.
  ASSERT_FALSE(error.message.empty());
  const char last = error.message.back();
  EXPECT_TRUE(last != '\n' && last != '\r' && last != ' ') << error.message;
  EXPECT_EQ(error.text(), error.message + " (os error " + std::to_string(code) + ")");
}

// Takes away the write permission of owner, group and others and leaves the other bits alone.
// Under Windows the library turns this into the read-only attribute.
void make_read_only(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// False where a read-only file can still be opened for writing: for root on
// POSIX, and under Wine run by root (Wine keeps the read-only attribute as
// missing write bits).
bool read_only_is_enforced(const fs::path& path) {
  // Opening for reading and writing together neither creates nor empties the file, so the probe
  // leaves the content as it was.
  std::fstream probe(path, std::ios::in | std::ios::out | std::ios::binary);
  return !probe.is_open();
}

TEST(ReadFile, GivesTheWholeContentByteForByte) {
  TempDir dir;
  // An empty file has to give an empty string and not an error.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300000}}) {
    const std::string bytes = sample_bytes(size);
    write_bytes(dir / "data.bin", bytes);
    auto read = read_file(dir / "data.bin");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, bytes) << "size " << size;
  }
}

TEST(ReadFile, MissingFileGivesTheSystemMessageAndCode) {
  TempDir dir;
  auto read = read_file(dir / "missing.dat");
  ASSERT_FALSE(read);
  expect_os_error(read.error().os, kNotFound);
#ifdef _WIN32
  // The system's sentence is whole, full stop included.
  EXPECT_TRUE(read.error().text().ends_with(". (os error 2)")) << read.error().text();
#else
  EXPECT_EQ(read.error().text(), "No such file or directory (os error 2)");
#endif
}

// Only the failure is checked, not its code or the step at which it happens.
TEST(ReadFile, FolderIsAnError) {
  TempDir dir;
  EXPECT_FALSE(read_file(dir.path()));
}

// The three writes build on each other: 200000 bytes, then 5, then none, all to the same path.
TEST(WriteFile, CreatesOrEmptiesAndRewrites) {
  TempDir dir;
  const fs::path path = dir / "core_user_1.dat";
  const std::string big = sample_bytes(200000);
  ASSERT_TRUE(write_file(path, big));  // created
  EXPECT_EQ(read_bytes(path), big);
  ASSERT_TRUE(write_file(path, "short"));  // shorter than before: nothing of the old tail stays
  EXPECT_EQ(read_bytes(path), "short");
  ASSERT_TRUE(write_file(path, ""));
  EXPECT_EQ(read_bytes(path), "");
}

TEST(WriteFile, MissingFolderIsAnError) {
  TempDir dir;
  auto written = write_file(dir / "no-such-folder" / "core_user_1.dat", "x");
  ASSERT_FALSE(written);
  expect_os_error(written.error().os, kPathNotFound);
}

TEST(WriteFile, ReadOnlyFileIsRefusedAndKept) {
  TempDir dir;
  const fs::path path = dir / "core_user_1.dat";
  write_bytes(path, "before");
  make_read_only(path);
  if (!read_only_is_enforced(path)) GTEST_SKIP() << "this user may write read-only files";
  auto written = write_file(path, "after");
  ASSERT_FALSE(written);
  expect_os_error(written.error().os, kAccessDenied);
  EXPECT_EQ(read_bytes(path), "before");
}

// A new file takes the name: another name of the old file (a hard link)
// keeps what the old file held, so nothing was written into it.
TEST(WriteFile, ReplacesTheFileInsteadOfWritingIntoIt) {
  TempDir dir;
  const fs::path path = dir / "package.json";
  write_bytes(path, "the old package");
  fs::create_hard_link(path, dir / "other name");
  ASSERT_TRUE(write_file(path, "new"));
  EXPECT_EQ(read_bytes(path), "new");
  EXPECT_EQ(read_bytes(dir / "other name"), "the old package");
  // Nothing else is left in the folder.
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<fs::path>{"other name", "package.json"}));
}

// The backup copy of the file at `from`, opened as the tool opens a target.
Expected<FileId, FileFailure> back_up(const fs::path& from, const fs::path& to) {
  // Opening for reading takes no lock, and links are followed for the source. A source that cannot
  // be opened ends here, before anything is done at the backup path.
  auto file = AccountFile::open(from, Purpose::kRead, Links::kFollow);
  if (!file) return Unexpected(file.error());
  return file->copy_to_backup(to);
}

// Text for failed assertions. The problem is printed as its number in the enum, followed by the
// system's error text.
std::string problem_text(const Expected<FileId, FileFailure>& copied) {
  if (copied) return "copied";
  return "problem " + std::to_string(static_cast<int>(copied.error().problem)) + ": " +
         copied.error().os.text();
}

// The earlier backup is 29999 bytes longer than the new content, so a tail left over from it would
// show in the comparison.
TEST(BackupCopy, ReplacesAnEarlierBackupWithTheWholeContent) {
  TempDir dir;
  const fs::path from = dir / "core_user_1.dat";
  const fs::path to = dir / "core_user_1.dat.before-probe-formations";
  write_bytes(to, sample_bytes(100000));  // an earlier, longer backup
  const std::string bytes = sample_bytes(70001);
  write_bytes(from, bytes);
  auto copied = back_up(from, to);
  ASSERT_TRUE(copied) << problem_text(copied);
  EXPECT_EQ(read_bytes(to), bytes);
  EXPECT_EQ(read_bytes(from), bytes);
  // The id returned is that of the file now standing at the backup path, so a caller can recognise
  // the backup later.
  EXPECT_EQ(*copied, file_id(to));
}

TEST(BackupCopy, CopiesTheModificationTime) {
  TempDir dir;
  const fs::path from = dir / "core_user_1.dat";
  const fs::path to = dir / "backup";
  write_bytes(from, "settings");
  write_bytes(to, "old");
  // Going back 400 days from the file's own time sets the stamp far from the present, so a backup
  // that merely got the time of copying cannot pass. Subtracting whole hours also keeps the
  // fraction of a second as the file system gave it.
  const auto stamp = fs::last_write_time(from) - std::chrono::hours(24 * 400);
  fs::last_write_time(from, stamp);
  ASSERT_TRUE(back_up(from, to));
  EXPECT_EQ(fs::last_write_time(to), stamp);
}

// The failure comes from opening the source, so it is a kSystem problem with the system's code,
// and the backup path is not reached.
TEST(BackupCopy, MissingSourceLeavesTheTargetAlone) {
  TempDir dir;
  write_bytes(dir / "backup", "earlier backup");
  auto copied = back_up(dir / "missing.dat", dir / "backup");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().problem, FileProblem::kSystem);
  expect_os_error(copied.error().os, kNotFound);
  EXPECT_EQ(read_bytes(dir / "backup"), "earlier backup");
}

// Unlike the read-only test of write_file there is no skip for root: kReadOnly has to come back
// even where the system would allow the write.
TEST(BackupCopy, ReadOnlyBackupIsRefusedAndKeptForEveryUser) {
  TempDir dir;
  write_bytes(dir / "core_user_1.dat", "new");
  write_bytes(dir / "backup", "earlier backup");
  make_read_only(dir / "backup");
  auto copied = back_up(dir / "core_user_1.dat", dir / "backup");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().problem, FileProblem::kReadOnly);
  EXPECT_EQ(read_bytes(dir / "backup"), "earlier backup");
}

// A read-only backup with another name is refused for its other name, on
// every system alike: the refusals come in one order.
TEST(BackupCopy, ReadOnlyBackupWithAnotherNameIsRefusedAsALink) {
  TempDir dir;
  write_bytes(dir / "core_user_1.dat", "new");
  write_bytes(dir / "backup", "earlier backup");
  fs::create_hard_link(dir / "backup", dir / "backup's other name");
  make_read_only(dir / "backup");
  auto copied = back_up(dir / "core_user_1.dat", dir / "backup");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().problem, FileProblem::kLink);
  EXPECT_EQ(read_bytes(dir / "backup"), "earlier backup");
}

// On POSIX a folder can be opened and only reading it fails, with EISDIR. The failure thus comes
// late, in the middle of the copy, and the earlier backup must still be in place by then.
TEST(BackupCopy, FolderAsSourceLeavesTheTargetAlone) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  write_bytes(dir / "backup", "earlier backup");
  auto copied = back_up(dir / "folder", dir / "backup");
  ASSERT_FALSE(copied);
#ifndef _WIN32
  expect_os_error(copied.error().os, EISDIR);
#endif
  EXPECT_EQ(read_bytes(dir / "backup"), "earlier backup");
}

// The folder is neither replaced nor used as a place to put the backup in.
TEST(BackupCopy, AFolderAtTheBackupPathIsRefused) {
  TempDir dir;
  write_bytes(dir / "core_user_1.dat", "settings");
  fs::create_directory(dir / "backup");
  auto copied = back_up(dir / "core_user_1.dat", dir / "backup");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().problem, FileProblem::kNotRegular);
  EXPECT_TRUE(fs::is_directory(dir / "backup"));
}

#ifndef _WIN32

TEST(BackupCopy, CopiesOnlyThePermissionBitsAndStaysWritable) {
  TempDir dir;
  const fs::path from = dir / "core_user_1.dat";
  const fs::path to = dir / "backup";
  write_bytes(from, "settings");
  write_bytes(to, "old");
  // The backup gets the account file's lower nine bits plus write permission for the owner: 0444
  // becomes 0644, while 06755 loses its set-id bits and 01666 its sticky bit. The owner's write
  // bit also matters for the next round, because a read-only backup would be refused with
  // kReadOnly.
  const struct {
    mode_t account;
    mode_t backup;
  } cases[] = {{0640, 0640}, {0604, 0604},  {0777, 0777},
               {0444, 0644}, {06755, 0755}, {01666, 0666}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(from.c_str(), c.account), 0);
    auto copied = back_up(from, to);
    ASSERT_TRUE(copied) << problem_text(copied);
    struct stat info {};
    ASSERT_EQ(::stat(to.c_str(), &info), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a bit copied by
    // mistake is seen. The mode is printed in octal.
    EXPECT_EQ(info.st_mode & 07777, c.backup) << std::oct << c.account;
  }
}

// Whatever stands at the backup path and is not a plain file of its own is
// never written through, and what it leads to keeps its content: the account
// file itself under another name included.
TEST(BackupCopy, NeverWritesThroughALinkOrIntoAnotherKindOfFile) {
  TempDir dir;
  const fs::path from = dir / "core_user_1.dat";
  const fs::path outside = dir / "outside";
  write_bytes(from, "settings");
  write_bytes(outside, "not the tool's");
  // From here on the account file has two names itself. The source may have that; the rule against
  // links holds for the backup path, as the fifo case shows by getting past the source to
  // kNotRegular.
  fs::create_hard_link(from, dir / "hard-to-account");
  fs::create_symlink(from, dir / "soft-to-account");
  fs::create_hard_link(outside, dir / "hard-to-outside");
  fs::create_symlink(outside, dir / "soft-to-outside");
  // Writing through this link would create the file "nowhere", which the last check of the test
  // looks for.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // Opening a fifo in the usual way waits for the other end, so a copy that tried it could hang
  // instead of returning kNotRegular.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  const struct {
    const char* name;
    FileProblem problem;
  } cases[] = {{"hard-to-account", FileProblem::kLink}, {"soft-to-account", FileProblem::kLink},
               {"hard-to-outside", FileProblem::kLink}, {"soft-to-outside", FileProblem::kLink},
               {"dangling", FileProblem::kLink},        {"fifo", FileProblem::kNotRegular}};
  for (const auto& c : cases) {
    auto copied = back_up(from, dir / c.name);
    ASSERT_FALSE(copied) << c.name;
    EXPECT_EQ(copied.error().problem, c.problem) << c.name;
  }
  EXPECT_EQ(read_bytes(from), "settings");
  EXPECT_EQ(read_bytes(outside), "not the tool's");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// The copy has to put a new file at the path instead of writing into the old one. A reader that
// opened the old file keeps seeing the old bytes and gets none of the new ones.
TEST(BackupCopy, IsANewFileNotOneSomebodyKeepsOpen) {
  TempDir dir;
  write_bytes(dir / "core_user_1.dat", "settings");
  write_bytes(dir / "backup", "planted");
  std::ifstream kept(dir / "backup", std::ios::binary);
  ASSERT_TRUE(back_up(dir / "core_user_1.dat", dir / "backup"));
  // The stream reads its first byte only here, after the copy, so the old content comes from the
  // file it holds open and not from a buffer filled earlier.
  const std::string through_kept{std::istreambuf_iterator<char>(kept), {}};
  EXPECT_EQ(through_kept, "planted");
  EXPECT_EQ(read_bytes(dir / "backup"), "settings");
}

TEST(AccountFile, OpensOnlyRegularFilesAndRefusesLinksWhereAsked) {
  TempDir dir;
  write_bytes(dir / "core_user_1.dat", "settings");
  fs::create_symlink(dir / "core_user_1.dat", dir / "link.dat");
  ASSERT_EQ(::mkfifo((dir / "fifo.dat").c_str(), 0644), 0);
  fs::create_directory(dir / "folder.dat");
  const struct {
    Path path;
    Links links;
    std::optional<FileProblem> problem;  // nothing: opened
  } cases[] = {
      {dir / "core_user_1.dat", Links::kRefuse, std::nullopt},
      {dir / "link.dat", Links::kFollow, std::nullopt},
      {dir / "link.dat", Links::kRefuse, FileProblem::kLink},
      {dir / "fifo.dat", Links::kFollow, FileProblem::kNotRegular},
      {"/dev/null", Links::kFollow, FileProblem::kNotRegular},
      {"/dev/zero", Links::kRefuse, FileProblem::kNotRegular},
  };
  for (const auto& c : cases) {
    for (const Purpose purpose : {Purpose::kRead, Purpose::kEdit}) {
      auto file = AccountFile::open(c.path, purpose, c.links);
      if (!c.problem) {
        ASSERT_TRUE(file) << c.path;
        auto read = file->read_all();
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, "settings");
      } else {
        ASSERT_FALSE(file) << c.path;
        EXPECT_EQ(file.error().problem, *c.problem) << c.path;
      }
    }
  }
  // A folder opens, and reading it fails as reading a folder does.
  auto folder = AccountFile::open(dir / "folder.dat", Purpose::kRead, Links::kRefuse);
  ASSERT_TRUE(folder);
  auto read = folder->read_all();
  ASSERT_FALSE(read);
  expect_os_error(read.error(), EISDIR);
}

#endif

#ifdef __linux__
// A run as root works on each file with its owner's file-system identity:
// the backup belongs to the owner, and where the owner could not create it,
// root does not either.
TEST(AccountFile, RootWorksWithTheOwnersIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kOwner = 54321;
  constexpr gid_t kGroup = 54322;
  TempDir dir;
  const fs::path own = dir / "own";
  const fs::path foreign = dir / "foreign";
  fs::create_directory(own);
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(own.c_str(), kOwner, kGroup), 0);
  for (const fs::path& folder : {own, foreign}) {
    write_bytes(folder / "core_user_1.dat", "settings");
    ASSERT_EQ(::chown((folder / "core_user_1.dat").c_str(), kOwner, kGroup), 0);
  }

  auto file = AccountFile::open(own / "core_user_1.dat", Purpose::kEdit, Links::kRefuse);
  ASSERT_TRUE(file);
  auto copied = file->copy_to_backup(own / "core_user_1.dat.before-probe-formations");
  ASSERT_TRUE(copied) << problem_text(copied);
  struct stat info {};
  ASSERT_EQ(::stat((own / "core_user_1.dat.before-probe-formations").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kOwner);
  EXPECT_EQ(info.st_gid, kGroup);
  EXPECT_TRUE(file->rewrite("changed"));

  // The folder is root's: its owner could not write there, nor can the run.
  auto other = AccountFile::open(foreign / "core_user_1.dat", Purpose::kEdit, Links::kRefuse);
  ASSERT_TRUE(other);
  copied = other->copy_to_backup(foreign / "core_user_1.dat.before-probe-formations");
  ASSERT_FALSE(copied);
  expect_os_error(copied.error().os, EACCES);
  EXPECT_FALSE(fs::exists(foreign / "core_user_1.dat.before-probe-formations"));
  // A file opened while another's identity is lent keeps that identity, and
  // root has its own back once both files are done with.
  other = Unexpected(FileFailure{});
  EXPECT_THROW(write_bytes(dir / "root's", "x"), std::runtime_error);
  file = Unexpected(FileFailure{});
  write_bytes(dir / "root's", "x");
  EXPECT_EQ(read_bytes(dir / "root's"), "x");
}
#endif

// first must stay alive while second is tried, as the lock lasts as long as the object. Both are
// opened in the same process, so the lock has to belong to the opened file and not to the process.
TEST(AccountFile, OneRunAtATimeEditsAFile) {
  TempDir dir;
  write_bytes(dir / "core_user_1.dat", "settings");
  {
    auto first = AccountFile::open(dir / "core_user_1.dat", Purpose::kEdit, Links::kFollow);
    ASSERT_TRUE(first);
    auto second = AccountFile::open(dir / "core_user_1.dat", Purpose::kEdit, Links::kFollow);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().problem, FileProblem::kBusy);
    // Reading alone takes no lock.
    EXPECT_TRUE(AccountFile::open(dir / "core_user_1.dat", Purpose::kRead, Links::kFollow));
  }
  // Leaving the block destroyed first and released its lock, so editing is possible again.
  EXPECT_TRUE(AccountFile::open(dir / "core_user_1.dat", Purpose::kEdit, Links::kFollow));
}

// The new content is a new file put in the old one's place: the path then
// names a file of another identity, which the handle reports, and nothing
// else is left in the folder.
TEST(AccountFile, ReplacesTheFileWithOneOfTheNewLength) {
  TempDir dir;
  const fs::path path = dir / "core_user_1.dat";
  write_bytes(path, sample_bytes(100000));
  for (const std::size_t size : {std::size_t{300000}, std::size_t{5}, std::size_t{0}}) {
    const auto before = file_id(path);
    auto file = AccountFile::open(path, Purpose::kEdit, Links::kFollow);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->rewrite(sample_bytes(size))) << size;
    EXPECT_EQ(read_bytes(path), sample_bytes(size)) << size;
    EXPECT_NE(file_id(path), before) << size;
    EXPECT_EQ(file_id(path), file->id()) << size;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << size;
  }
}

// The content given as parts is written whole and in order: empty parts
// anywhere, more parts than one system call takes, and parts of a size that
// takes several; small parts copied together past the room kept for them,
// and large ones between small ones, more of them than one write takes.
TEST(AccountFile, ReplacesTheFileWithItsPartsJoined) {
  TempDir dir;
  const fs::path path = dir / "core_user_1.dat";
  const std::string large = sample_bytes(3 << 20);
  std::vector<std::string> numbered;
  for (int i = 0; i < 60'000; ++i) numbered.push_back(std::to_string(i) + ",");
  std::vector<std::string_view> many;
  for (std::size_t i = 0; i < 150; ++i) {
    many.push_back(numbered[i]);
    many.push_back("");
  }
  many.push_back(large);
  std::vector<std::string_view> small_and_large;
  for (std::size_t i = 0; i < numbered.size(); ++i) {
    small_and_large.push_back(numbered[i]);
    if (i % 5'000 == 0) small_and_large.push_back(std::string_view(large).substr(i, 40'000));
  }
  std::vector<std::string_view> alternating;
  for (std::size_t i = 0; i < 100; ++i) {
    alternating.push_back(std::string_view(large).substr(i * 16'384, 16'384 + i % 2));
    alternating.push_back(numbered[i]);
  }
  const std::vector<std::vector<std::string_view>> cases = {
      {},         {"", ""}, {"", "head", "", "tail", ""}, {large, "", large}, many, small_and_large,
      alternating};
  for (const std::vector<std::string_view>& parts : cases) {
    write_bytes(path, "old settings");
    std::string joined;
    for (const std::string_view part : parts) joined += part;
    auto file = AccountFile::open(path, Purpose::kEdit, Links::kFollow);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->rewrite(std::span<const std::string_view>(parts))) << parts.size();
    EXPECT_TRUE(read_bytes(path) == joined) << parts.size() << " parts";
  }
}

#ifndef _WIN32
// A path the user named that is a symbolic link (to a file in another
// folder) stays a link: the new file takes the place of the file it leads
// to, in that file's folder, with that file's permission bits. Its backup
// is made beside the name the user gave.
TEST(AccountFile, ALinkTheUserNamedStaysALinkToTheNewFile) {
  TempDir dir;
  fs::create_directories(dir / "real");
  const fs::path real = dir / "real" / "core_user_1.dat";
  const fs::path link = dir / "core_user_1.dat";
  write_bytes(real, "old settings");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(real, link);
  auto file = AccountFile::open(link, Purpose::kEdit, Links::kFollow);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->copy_to_backup(dir / "core_user_1.dat.backup"));
  EXPECT_EQ(read_bytes(dir / "core_user_1.dat.backup"), "old settings");
  ASSERT_TRUE(file->rewrite("new settings"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), real);
  EXPECT_EQ(read_bytes(real), "new settings");
  EXPECT_EQ(fs::status(real).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);
}
#endif

TEST(AccountFile, ReadOnlyFileIsNeverRewrittenByAnyUser) {
  TempDir dir;
  const fs::path path = dir / "core_user_1.dat";
  write_bytes(path, "settings");
  make_read_only(path);
  auto file = AccountFile::open(path, Purpose::kEdit, Links::kFollow);
  ASSERT_TRUE(file);
  auto read = file->read_all();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "settings");
  auto written = file->rewrite("changed");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().problem, FileProblem::kReadOnly);
  EXPECT_EQ(read_bytes(path), "settings");
}

#ifndef _WIN32

// A sparse account file (a few blocks of data, a large apparent size): the
// backup holds the same bytes and takes about as little room on the disk,
// its holes kept as holes rather than written out as zeros.
TEST(CopyFile, HolesStayHoles) {
  TempDir dir;
  const fs::path from = dir / "core_user_1.dat";
  constexpr off_t kApparent = off_t{16} << 20;
  {
    const int out = ::open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    const std::string data = sample_bytes(8192);
    for (const off_t at : {off_t{0}, kApparent / 2, kApparent - 8192}) {
      EXPECT_EQ(::pwrite(out, data.data(), data.size(), at), 8192);
    }
    ::close(out);
  }
  struct stat original {};
  ASSERT_EQ(::stat(from.c_str(), &original), 0);
  if (original.st_blocks * 512 >= kApparent) GTEST_SKIP() << "this file system has no holes";
  const fs::path to = dir / "core_user_1.dat.before-probe-formations";
  auto copied = back_up(from, to);
  ASSERT_TRUE(copied) << problem_text(copied);
  struct stat backup {};
  ASSERT_EQ(::stat(to.c_str(), &backup), 0);
  EXPECT_EQ(backup.st_size, kApparent);
  EXPECT_LE(backup.st_blocks, original.st_blocks + 64);
  EXPECT_TRUE(read_bytes(to) == read_bytes(from));
}

#ifdef __linux__
// A file whose size the system gives as 0 although it holds text, on a file
// system the kernel's copy does not serve: the copy still takes every byte.
TEST(CopyFile, CopiesFromAFileSystemWithoutTheKernelCopy) {
  TempDir dir;
  auto copied = back_up("/proc/version", dir / "backup");
  ASSERT_TRUE(copied) << problem_text(copied);
  const auto expected = read_file("/proc/version");
  ASSERT_TRUE(expected);
  ASSERT_FALSE(expected->empty());
  EXPECT_EQ(read_bytes(dir / "backup"), *expected);
}
#endif

TEST(Files, NamesThatAreNotUnicodeAreUsedUnchanged) {
  TempDir dir;
  // The bytes 0xFF and 0xFE occur nowhere in UTF-8. A name passed through a Unicode conversion on
  // the way would change or fail, and the file would not be found again.
  const fs::path odd = dir.path() / std::string("core_user_\xff\xfe.dat");
  ASSERT_TRUE(write_file(odd, "bytes"));
  auto read = read_file(odd);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "bytes");
  ASSERT_TRUE(back_up(odd, dir.path() / std::string("\xff.bak")));
  EXPECT_EQ(read_bytes(dir.path() / std::string("\xff.bak")), "bytes");
}

#endif

// Folders nested deeper than the Windows path limit: every file and listing
// call still reaches them.
TEST(Files, PathsLongerThanTheWindowsLimit) {
  TempDir dir;
  Path folder = dir.path();
  // Eight names of 48 characters with their separators make 392, and the file name with its
  // separator adds 16, so the path passes 400 even without the temporary folder's own part. Each
  // single name stays well below the usual limit of 255.
  for (int i = 0; i < 8; ++i) folder /= std::string(48, static_cast<char>('a' + i));
  fs::create_directories(folder);
  const Path account = folder / "core_user_1.dat";
  const Path backup = folder / "core_user_1.dat.before-probe-formations";
  ASSERT_GT(account.native().size(), 400u);

  ASSERT_TRUE(write_file(account, "settings"));
  auto read = read_file(account);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "settings");
  auto copied = back_up(account, backup);
  ASSERT_TRUE(copied) << problem_text(copied);
  EXPECT_EQ(read_bytes(backup), "settings");
  // The "." makes the text of the path differ while it still names the same file.
  EXPECT_TRUE(same_file(account, folder / "." / "core_user_1.dat"));
  EXPECT_FALSE(same_file(account, backup));

  auto listing = DirectoryListing::open(folder);
  ASSERT_TRUE(listing) << listing.error().text();
  std::vector<Path> names;
  while (auto entry = listing->next()) names.push_back(entry->name);
  // A directory gives its entries in no fixed order, so they are sorted before comparing. The
  // expected list also shows that names come without their folder and that "." and ".." are left
  // out.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<Path>{"core_user_1.dat", "core_user_1.dat.before-probe-formations"}));
}

TEST(FileId, SameFileUnderEverySpelling) {
  TempDir dir;
  const Path account = dir / "core_user_1.dat";
  const Path other = dir / "core_user_2.dat";
  // Both files hold the same byte, so only their identity can tell them apart, not their content.
  write_bytes(account, "a");
  write_bytes(other, "a");
  const Path respelled = dir.path() / "." / "core_user_1.dat";

  ASSERT_TRUE(file_id(account).has_value());
  EXPECT_EQ(file_id(account), file_id(respelled));
  EXPECT_NE(file_id(account), file_id(other));
  EXPECT_FALSE(file_id(dir / "missing.dat").has_value());

  EXPECT_TRUE(same_file(account, respelled));
  EXPECT_FALSE(same_file(account, other));
  // A missing file is not the same as anything, itself included. Comparing two absent ids directly
  // could call them equal, so same_file has to treat this case on its own.
  EXPECT_FALSE(same_file(dir / "missing.dat", dir / "missing.dat"));
}

// What a single argument of the command line must be to be read as a
// package: an existing file, not a folder.
TEST(IsFile, AFileOrALinkToOneButNoFolder) {
  TempDir dir;
  write_bytes(dir / "p.json", "{}");
  fs::create_directory(dir / "folder.json");
  std::vector<std::pair<Path, bool>> cases = {
      {dir / "p.json", true},        {dir.path() / "." / "p.json", true},
      {dir / "folder.json", false},  {dir / "missing.json", false},
      {dir / "p.json" / "x", false},
  };
#ifndef _WIN32
  fs::create_symlink(dir / "p.json", dir / "link.json");
  fs::create_symlink(dir / "missing.json", dir / "dangling.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0644), 0);
  cases.insert(
      cases.end(),
      {{dir / "link.json", true}, {dir / "dangling.json", false}, {dir / "fifo.json", false}});
#endif
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_file(path), expected) << path;
}

}  // namespace
}  // namespace qpf::platform
