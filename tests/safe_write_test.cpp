// Writing a file without losing one: the temporary file never touches what
// exists, a replace goes through links and keeps the file's permissions, the
// patch file is refused by any of its names, a target that cannot be written
// is found before any work is done, and a failed write leaves nothing behind
// and says what the system said.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "patch/PatchWriter.h"
#include "platform/FileSystem.h"
#include "tests/support/Child.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using patchfile::TWriteOptions;
using patchfile::TWriteReport;
using patchfile::TWriteStatus;
using platform::SystemError;

// Reads the whole file in binary mode, so the comparisons see the exact bytes.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in a directory, links not followed.
std::set<std::string> Names(const std::string& dir) {
  // Directory entries are listed without following links, so a dangling link is still counted as a
  // name.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Reports failure instead of throwing where symbolic links cannot be made; the target text is
// stored exactly as given.
bool TryLink(const std::string& target, const std::string& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return !ec;
}

// GTEST_SKIP returns from the test body, so a failed link skips the whole test, even when this is
// used inside a loop.
#define REQUIRE_SYMLINK(target, link) \
  if (!TryLink(target, link)) GTEST_SKIP() << "no symbolic links here"

// Passes every call to the native file system; a test makes one step fail
// with an error of its choice, or runs something just before a file is
// created (as another process could).
class InjectingFileSystem final : public platform::IFileSystem {
 public:
  // The one step whose call returns the injected error; None passes every call through.
  enum class Step { None, Create, Write, Sync, Close, Rename };

  Step failAt = Step::None;
  // Copied into the caller's error whenever an injected step fails, so the tests can compare the
  // writer's report against it.
  SystemError injected{28, "injected: no space left"};
  // Run at most once, with the path about to be created, and cleared before it runs.
  std::function<void(const std::string& path)> beforeCreate;
  std::function<void()> beforeRename;
  // Paths the native system actually created, in order; a refused or injected create adds nothing.
  std::vector<std::string> created;

  bool Status(const std::string& path, bool follow, platform::FileStatus& st, SystemError& error) override {
    return native_.Status(path, follow, st, error);
  }
  bool ResolveLinks(const std::string& path, std::string& target, SystemError& error) override {
    return native_.ResolveLinks(path, target, error);
  }
  std::unique_ptr<platform::INewFile> CreateNew(const std::string& path, SystemError& error) override {
    // std::exchange clears the hook before calling it, so it acts on the writer's first pick only
    // and never on a retry under another name.
    if (beforeCreate) std::exchange(beforeCreate, nullptr)(path);
    if (failAt == Step::Create) return Fail<std::unique_ptr<platform::INewFile>>(error, nullptr);
    auto file = native_.CreateNew(path, error);
    if (file == nullptr) return nullptr;
    created.push_back(path);
    // Wraps the native file so that Write, Sync and Close can fail as well.
    return std::make_unique<File>(*this, std::move(file));
  }
  // Delegated, so a name that is already taken is recognised from the native error.
  bool AlreadyExists(const SystemError& error) const override { return native_.AlreadyExists(error); }
  bool Rename(const std::string& from, const std::string& to, bool replace, SystemError& error) override {
    if (beforeRename) std::exchange(beforeRename, nullptr)();
    if (failAt == Step::Rename) return Fail(error, false);
    return native_.Rename(from, to, replace, error);
  }
  bool Remove(const std::string& path, SystemError& error) override { return native_.Remove(path, error); }
  void SyncDirectory(const std::string& directory) override { native_.SyncDirectory(directory); }
  std::uint32_t NewFileMode() override { return native_.NewFileMode(); }

 private:
  class File final : public platform::INewFile {
   public:
    File(InjectingFileSystem& owner, std::unique_ptr<platform::INewFile> file)
        : owner_(owner), file_(std::move(file)) {}
    // Half the data is written to disk before the failure, so the writer has to remove a temporary
    // file that already holds bytes: 100000 bytes leave 50000.
    bool Write(const char* data, std::size_t size, SystemError& error) override {
      // A part goes to the disk first, as when the disk fills during the write.
      if (owner_.failAt == Step::Write) {
        file_->Write(data, size / 2, error);
        return owner_.Fail(error, false);
      }
      return file_->Write(data, size, error);
    }
    bool SetMode(std::uint32_t mode, SystemError& error) override { return file_->SetMode(mode, error); }
    bool Sync(SystemError& error) override {
      return owner_.failAt == Step::Sync ? owner_.Fail(error, false) : file_->Sync(error);
    }
    bool Close(SystemError& error) override {
      // The native file is closed even when a failure is injected, so the writer can still remove
      // the temporary.
      const bool closed = file_->Close(error);
      return owner_.failAt == Step::Close ? owner_.Fail(error, false) : closed;
    }

   private:
    InjectingFileSystem& owner_;
    std::unique_ptr<platform::INewFile> file_;
  };

  template <typename T>
  T Fail(SystemError& error, T result) {
    error = injected;
    return result;
  }

  // The native file system that every call not failed on purpose is passed on to.
  platform::IFileSystem& native_ = platform::NativeFileSystem();
};

class SafeWriteTest : public ::testing::Test {
 protected:
  // Each test gets its own fresh temporary directory, so the Names checks see only what that test
  // made.
  const std::string dir_ = qvtest::MakeTempDir();
  std::string At(const std::string& name) const { return dir_ + "/" + name; }
};

// ---------------------------------------------------------------------------
// The temporary file.

struct ObstacleCase {
  const char* name;
  bool link;          // a symbolic link to a victim file, else a plain file
  bool atFirstPick;   // at the name the writer picks first, else at FILE.part
  bool targetExists;  // a file to replace (overwrite), else a new one
};

class TemporaryNameTest : public SafeWriteTest, public ::testing::WithParamInterface<ObstacleCase> {};

TEST_P(TemporaryNameTest, WhatIsAtATemporarysNameStaysUntouchedAndAnotherNameIsUsed) {
  const ObstacleCase& c = GetParam();
  // Where links cannot be made, the link cases are skipped; the probe is removed so it is not
  // counted by Names.
  if (c.link) REQUIRE_SYMLINK("victim", At("probe"));
  fs::remove(At("probe"));
  const std::string target = At("saved.ini");
  if (c.targetExists) qvtest::WriteFile(target, "old");
  qvtest::WriteFile(At("victim"), "victim");
  std::string obstacle;
  // Records the obstacle's path and puts either a link to the victim or someone else's file there.
  auto place = [&](const std::string& path) {
    obstacle = path;
    if (c.link) {
      TryLink(At("victim"), path);
    } else {
      qvtest::WriteFile(path, "someone else's");
    }
  };
  InjectingFileSystem files;
  platform::ScopedFileSystem scope(files);
  // With atFirstPick, the hook places the obstacle at whatever name the writer tries first, just
  // before it creates it; otherwise the obstacle sits at saved.ini.part from the start.
  if (c.atFirstPick)
    files.beforeCreate = place;
  else
    place(At("saved.ini.part"));

  // The options hold the overwrite flag and the patch file's path; an empty path names no patch
  // file.
  const TWriteReport r = patchfile::WriteTextFileReport(target, "new", TWriteOptions{c.targetExists, ""});

  ASSERT_EQ(r.code, TWriteStatus::wrWritten) << r.reason;
  ASSERT_FALSE(obstacle.empty()) << "the writer never created a temporary file";
  EXPECT_EQ(ReadAll(target), "new");
  // The target has to end up a plain file, never the obstacle link renamed into place.
  EXPECT_FALSE(fs::is_symlink(target));
  // The victim keeps its content, so nothing was written through the link.
  EXPECT_EQ(ReadAll(At("victim")), "victim");
  if (c.link) {
    EXPECT_TRUE(fs::is_symlink(obstacle));
  } else {
    EXPECT_EQ(ReadAll(obstacle), "someone else's");
  }
  const std::string obstacleName = fs::path(obstacle).filename().string();
  // Only the target, the victim and the obstacle remain, so no temporary file was left behind.
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"saved.ini", "victim", obstacleName}));
}

// All eight combinations of link, place and whether the target exists; each case's name is the
// test's name.
INSTANTIATE_TEST_SUITE_P(Obstacles, TemporaryNameTest,
                         ::testing::Values(ObstacleCase{"FilePartNew", false, false, false},
                                           ObstacleCase{"FilePartReplace", false, false, true},
                                           ObstacleCase{"LinkPartNew", true, false, false},
                                           ObstacleCase{"LinkPartReplace", true, false, true},
                                           ObstacleCase{"FileAtPickNew", false, true, false},
                                           ObstacleCase{"FileAtPickReplace", false, true, true},
                                           ObstacleCase{"LinkAtPickNew", true, true, false},
                                           ObstacleCase{"LinkAtPickReplace", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SafeWriteTest, TheTemporaryFileIsCreatedInTheTargetsDirectoryWithANameOfItsOwn) {
  InjectingFileSystem files;
  platform::ScopedFileSystem scope(files);
  ASSERT_TRUE(patchfile::WriteTextFileReport(At("a.ini"), "1", {}).Ok());
  ASSERT_TRUE(patchfile::WriteTextFileReport(At("a.ini"), "2", {true, ""}).Ok());
  ASSERT_EQ(files.created.size(), 2u);
  // Each write creates exactly one temporary file, with a different name each time.
  EXPECT_NE(files.created[0], files.created[1]);
  // Each temporary file is in the target's directory.
  for (const std::string& t : files.created) EXPECT_EQ(fs::path(t).parent_path(), fs::path(dir_)) << t;
}

TEST_F(SafeWriteTest, AFileThatAppearsWhileTheTextIsWrittenIsNotReplacedUnlessAsked) {
  InjectingFileSystem files;
  platform::ScopedFileSystem scope(files);
  for (bool overwrite : {false, true}) {
    const std::string target = At(overwrite ? "b.ini" : "a.ini");
    // The hook writes "theirs" after the temporary is complete and just before the rename,
    // standing in for another process.
    files.beforeRename = [&] { qvtest::WriteFile(target, "theirs"); };
    const TWriteReport r = patchfile::WriteTextFileReport(target, "ours", {overwrite, ""});
    // Without overwrite the rename does not replace the file that appeared, and the result is
    // wrExists; with overwrite "ours" replaces it.
    EXPECT_EQ(r.code, overwrite ? TWriteStatus::wrWritten : TWriteStatus::wrExists);
    EXPECT_EQ(ReadAll(target), overwrite ? "ours" : "theirs");
  }
  // Separate targets keep the first pass's file out of the second, and no temporary file is left
  // in either case.
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"a.ini", "b.ini"}));
}

// ---------------------------------------------------------------------------
// Replacing through links, keeping the permissions.

struct LinkCase {
  // Also used as the test's name.
  const char* name;
  // Where the link's chain ends, in a second directory or beside the link;
  // the chain's length; whether its end exists yet.
  bool otherDirectory;
  int hops;
  // Link texts hold only the file name; only applies when the chain stays in one directory.
  bool relative;
  bool endExists;
};

class ReplaceThroughLinkTest : public SafeWriteTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(ReplaceThroughLinkTest, TheFileTheLinkNamesIsWrittenAndTheLinkStaysALink) {
  const LinkCase& c = GetParam();
  // The chain's end lies in a second directory or in this one.
  const std::string other = c.otherDirectory ? qvtest::MakeTempDir() : dir_;
  const std::string end = other + "/real.ini";
  if (c.endExists) qvtest::WriteFile(end, "old");
  // saved.ini -> hop1 -> ... -> real.ini
  std::vector<std::string> chain;
  // With hops = 3 the chain is saved.ini → hop1 → hop2 → real.ini; the last entry is always the
  // end.
  for (int i = 1; i < c.hops; ++i) chain.push_back(At("hop" + std::to_string(i)));
  chain.push_back(end);
  std::string from = At("saved.ini");
  std::vector<std::string> texts;
  for (const std::string& to : chain) {
    // Each link is created at from, pointing to the next entry, and its text is kept for the check
    // after the write.
    const std::string text = c.relative && !c.otherDirectory ? fs::path(to).filename().string() : to;
    REQUIRE_SYMLINK(text, from);
    texts.push_back(text);
    from = to;
  }

  // Without overwriting, a name that is there is not replaced: even a
  // dangling link is something there.
  EXPECT_EQ(patchfile::CheckTargetReport(At("saved.ini"), {}).code, TWriteStatus::wrExists);
  // With overwrite the write follows every link and succeeds, even when the end does not exist
  // yet.
  const TWriteReport r = patchfile::WriteTextFileReport(At("saved.ini"), "new", {true, ""});

  ASSERT_EQ(r.code, TWriteStatus::wrWritten) << r.reason;
  // The report's target is the chain's end, not the link that was named.
  EXPECT_EQ(fs::weakly_canonical(r.target), fs::weakly_canonical(end));
  EXPECT_EQ(ReadAll(end), "new");
  from = At("saved.ini");
  // Every link is still a link, with exactly the text it was created with.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    ASSERT_TRUE(fs::is_symlink(from)) << from;
    EXPECT_EQ(fs::read_symlink(from).string(), texts[i]);
    from = chain[i];
  }
  // No temporary file left in either directory.
  for (const std::string& d : {dir_, other})
    for (const std::string& n : Names(d)) EXPECT_EQ(n.find(".part"), std::string::npos) << n;
}

// DanglingMakesTheFile has an end that does not exist yet, so the write creates it in the other
// directory.
INSTANTIATE_TEST_SUITE_P(Links, ReplaceThroughLinkTest,
                         ::testing::Values(LinkCase{"Relative", false, 1, true, true},
                                           LinkCase{"Absolute", false, 1, false, true},
                                           LinkCase{"IntoAnotherDirectory", true, 1, false, true},
                                           LinkCase{"ChainOfThree", false, 3, true, true},
                                           LinkCase{"DanglingMakesTheFile", true, 2, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
TEST_F(SafeWriteTest, AReplacedFileKeepsItsPermissionsAndANewFileGetsTheUsualOnes) {
  // Includes 0444, so even a read-only file is replaced and keeps its mode.
  for (unsigned mode : {0600u, 0640u, 0604u, 0755u, 0444u}) {
    const std::string path = At("m" + std::to_string(mode));
    qvtest::WriteFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const TWriteReport r = patchfile::WriteTextFileReport(path, "new", {true, ""});
    ASSERT_TRUE(r.Ok()) << r.reason;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 keeps all permission bits, including setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(ReadAll(path), "new");
  }
  // New files get 0666 minus the umask: 022 gives 0644, 077 gives 0600, 002 gives 0664.
  for (mode_t mask : {022, 077, 002}) {
    // The old umask is restored right after the write, before any assertion can leave the test.
    const mode_t old = ::umask(mask);
    const std::string path = At("u" + std::to_string(mask));
    const TWriteReport r = patchfile::WriteTextFileReport(path, "new", {});
    ::umask(old);
    ASSERT_TRUE(r.Ok()) << r.reason;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << std::oct << mask;
  }
}
#endif

// ---------------------------------------------------------------------------
// The patch file by another name.

struct SpellingCase {
  const char* name;
  // Makes another name for dir/patch.ini; empty when this system has no such
  // name.
  std::function<std::string(const std::string& dir)> make;
};

class PatchFileByAnotherNameTest : public SafeWriteTest,
                                   public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(PatchFileByAnotherNameTest, IsRefusedWithOrWithoutOverwriting) {
  const std::string patch = At("patch.ini");
  qvtest::WriteFile(patch, "12;1E50");
  // A case whose name cannot exist on this system returns empty and is skipped.
  const std::string other = GetParam().make(dir_);
  if (other.empty()) GTEST_SKIP() << "no such name here";

  // Sameness must hold in both argument orders.
  EXPECT_TRUE(patchfile::SameFile(other, patch));
  EXPECT_TRUE(patchfile::SameFile(patch, other));
  for (bool overwrite : {false, true}) {
    const TWriteOptions options{overwrite, patch};
    // Both the check and the write refuse the other name as the patch file, with overwriting or
    // without.
    EXPECT_EQ(patchfile::CheckTargetReport(other, options).code, TWriteStatus::wrIsPatchFile) << overwrite;
    EXPECT_EQ(patchfile::WriteTextFileReport(other, "0;0E48", options).code, TWriteStatus::wrIsPatchFile)
        << overwrite;
  }
  // The patch file keeps its content.
  EXPECT_EQ(ReadAll(patch), "12;1E50");
}

std::string SameSpelling(const std::string& dir) { return dir + "/patch.ini"; }
// Goes through sub and back, which the case's own lambda creates first.
std::string WithDots(const std::string& dir) { return dir + "/./sub/../patch.ini"; }
std::string Relative(const std::string& dir) {
  // Relative to the current directory, so the writer has to compare full paths.
  return fs::relative(fs::path(dir) / "patch.ini", fs::current_path()).string();
}
std::string ByLink(const std::string& dir) {
  // The link text is relative and resolves beside the link.
  return TryLink("patch.ini", dir + "/link.ini") ? dir + "/link.ini" : "";
}
std::string ByHardLink(const std::string& dir) {
  std::error_code ec;
  // A second name for the same file; nothing in the name shows that they are one file.
  fs::create_hard_link(dir + "/patch.ini", dir + "/hard.ini", ec);
  return ec ? "" : dir + "/hard.ini";
}
std::string OtherCase(const std::string& dir) {
  // Only where the system ignores the case of names.
  return fs::exists(dir + "/PATCH.INI") ? dir + "/PATCH.INI" : "";
}

INSTANTIATE_TEST_SUITE_P(Names, PatchFileByAnotherNameTest,
                         ::testing::Values(SpellingCase{"SameSpelling", SameSpelling},
                                           SpellingCase{"WithDots",
                                                        [](const std::string& d) {
                                                          fs::create_directory(d + "/sub");
                                                          return WithDots(d);
                                                        }},
                                           SpellingCase{"Relative", Relative}, SpellingCase{"Link", ByLink},
                                           SpellingCase{"HardLink", ByHardLink},
                                           SpellingCase{"OtherCase", OtherCase}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SafeWriteTest, AnotherFileIsNotThePatchFileEvenWithTheSameContent) {
  // Two files with equal content.
  qvtest::WriteFile(At("patch.ini"), "12;1E50");
  qvtest::WriteFile(At("copy.ini"), "12;1E50");
  // Equal content is not the same file, and a missing file is never the patch file.
  EXPECT_FALSE(patchfile::SameFile(At("copy.ini"), At("patch.ini")));
  EXPECT_FALSE(patchfile::SameFile(At("missing.ini"), At("patch.ini")));
  // The copy can be overwritten, and a new name beside the patch file can be written.
  const TWriteReport r = patchfile::WriteTextFileReport(At("copy.ini"), "new", {true, At("patch.ini")});
  EXPECT_TRUE(r.Ok()) << r.reason;
  EXPECT_TRUE(patchfile::WriteTextFileReport(At("fresh.ini"), "new", {false, At("patch.ini")}).Ok());
  EXPECT_EQ(ReadAll(At("patch.ini")), "12;1E50");
}

// ---------------------------------------------------------------------------
// Targets that cannot be written, found before any work is done.

struct NotAFileCase {
  const char* name;
  std::function<std::string(const std::string& dir)> make;
  TWriteStatus expected;
  // Directories and FIFOs map to wrFailed in the older result; only a missing directory keeps its
  // own value.
  patchfile::TWriteResult asBefore = patchfile::TWriteResult::wrFailed;  // the four-valued result
};

class NotAFileTest : public SafeWriteTest, public ::testing::WithParamInterface<NotAFileCase> {};

TEST_P(NotAFileTest, IsADistinctResultThatOverwritingDoesNotChange) {
  // Cases this system cannot build return empty and are skipped.
  const std::string path = GetParam().make(dir_);
  if (path.empty()) GTEST_SKIP() << "not on this system";
  const auto before = Names(dir_);
  for (bool overwrite : {false, true}) {
    const TWriteOptions options{overwrite, ""};
    const TWriteReport check = patchfile::CheckTargetReport(path, options);
    // The overwrite flag changes neither the status nor its older form.
    EXPECT_EQ(check.code, GetParam().expected) << overwrite;
    EXPECT_EQ(check.Result(), GetParam().asBefore);
    // The older CheckTarget with its bool flag gives the same mapped result.
    EXPECT_EQ(patchfile::CheckTarget(path, overwrite), GetParam().asBefore);
    EXPECT_EQ(patchfile::WriteTextFileReport(path, "x", options).code, GetParam().expected) << overwrite;
  }
  // Nothing is created next to a target that was refused.
  EXPECT_EQ(Names(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotAFileTest,
    ::testing::Values(NotAFileCase{"Directory",
                                   [](const std::string& d) {
                                     // A real directory at the target's name.
                                     fs::create_directory(d + "/adir");
                                     return d + "/adir";
                                   },
                                   TWriteStatus::wrIsDirectory},
                      NotAFileCase{"DirectoryWithSlash", [](const std::string& d) { return d + "/"; },
                                   TWriteStatus::wrIsDirectory},
                      NotAFileCase{"LinkToDirectory",
                                   [](const std::string& d) {
                                     // The link text "adir" is relative, so it resolves beside the
                                     // link.
                                     fs::create_directory(d + "/adir");
                                     return TryLink("adir", d + "/dlink") ? d + "/dlink" : "";
                                   },
                                   TWriteStatus::wrIsDirectory},
#ifndef _WIN32
                      NotAFileCase{"Fifo",
                                   [](const std::string& d) {
                                     // A FIFO is an existing name that is not a regular file.
                                     return ::mkfifo((d + "/fifo").c_str(), 0600) == 0 ? d + "/fifo" : "";
                                   },
                                   TWriteStatus::wrNotAFile},
#endif
                      NotAFileCase{"MissingDirectory", [](const std::string& d) { return d + "/no/x.ini"; },
                                   TWriteStatus::wrNoDirectory, patchfile::TWriteResult::wrNoDirectory}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SafeWriteTest, CheckingATargetCreatesTheTemporaryFileAndSaysWhyItCouldNot) {
  InjectingFileSystem files;
  platform::ScopedFileSystem scope(files);
  // Every create fails with the injected number and text.
  files.failAt = InjectingFileSystem::Step::Create;
  files.injected = {13, "injected: permission denied"};
  for (bool overwrite : {false, true}) {
    // Rewritten on every pass, so the replace case always has a file to replace.
    qvtest::WriteFile(At("old.ini"), "old");
    const TWriteReport r =
        patchfile::CheckTargetReport(overwrite ? At("old.ini") : At("new.ini"), {overwrite, ""});
    // Both the new-file and the replace check report the create failure as wrFailed, with the
    // system number and text.
    EXPECT_EQ(r.code, TWriteStatus::wrFailed);
    EXPECT_EQ(r.systemError, 13);
    EXPECT_EQ(r.reason, "injected: permission denied");
  }
  // Where it can be created, it is gone again afterwards.
  files.failAt = InjectingFileSystem::Step::None;
  // The check itself creates a temporary, one create in all, and removes it again.
  EXPECT_TRUE(patchfile::CheckTargetReport(At("new.ini"), {}).Ok());
  EXPECT_EQ(files.created.size(), 1u);
  // Only old.ini remains: the temporary is gone, and new.ini was never made.
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"old.ini"}));
}

#ifndef _WIN32
// A directory the user cannot write, for real: as root, whom permissions do
// not stop, the check runs in a child that has given up root.
TEST_F(SafeWriteTest, AReadOnlyDirectoryIsFoundByTheCheck) {
  const std::string ro = At("ro");
  fs::create_directory(ro);
  qvtest::WriteFile(ro + "/old.ini", "old");
  // The directory is readable and traversable but cannot be written.
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  // Lets another user traverse the test directory to reach ro.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Plain ints, so the child can send the outcome to the parent as raw bytes through the pipe.
  struct Outcome {
    int code[2];
    int systemError[2];
  } out{};
  auto check = [&] {
    for (int overwrite = 0; overwrite < 2; ++overwrite) {
      const TWriteReport r =
          patchfile::CheckTargetReport(ro + (overwrite ? "/old.ini" : "/new.ini"), {overwrite != 0, ""});
      out.code[overwrite] = static_cast<int>(r.code);
      out.systemError[overwrite] = r.systemError;
    }
  };
  // A user other than root runs the check directly.
  if (::geteuid() != 0) {
    check();
  } else {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // The group is dropped first, since after setuid the process may no longer change it; exit 3
      // means dropping failed.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      check();
      // Exit 4 means the outcome did not fully reach the pipe.
      const bool sent = ::write(fds[1], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
      ::_exit(sent ? 0 : 4);
    }
    ::close(fds[1]);
    // The parent requires the full outcome from the pipe and a clean exit of the child before it
    // trusts the values.
    ASSERT_EQ(::read(fds[0], &out, sizeof out), static_cast<ssize_t>(sizeof out));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int overwrite = 0; overwrite < 2; ++overwrite) {
    // Both checks fail with EACCES from the create of the temporary.
    EXPECT_EQ(out.code[overwrite], static_cast<int>(TWriteStatus::wrFailed)) << overwrite;
    EXPECT_EQ(out.systemError[overwrite], EACCES) << overwrite;
  }
  // The check left nothing in the read-only directory; its mode is then restored so the directory
  // can be removed.
  EXPECT_EQ(Names(ro), (std::set<std::string>{"old.ini"}));
  ::chmod(ro.c_str(), 0755);
}
#endif

// ---------------------------------------------------------------------------
// Failed writes.

struct FailureCase {
  const char* name;
  InjectingFileSystem::Step step;
  bool targetExists;
};

class FailedWriteTest : public SafeWriteTest, public ::testing::WithParamInterface<FailureCase> {};

// For each step the injected failure must surface as wrFailed, with its number and text, and leave
// no trace.
TEST_P(FailedWriteTest, LeavesNothingBehindSpoilsNothingAndCarriesTheReason) {
  const FailureCase& c = GetParam();
  const std::string target = At("saved.ini");
  if (c.targetExists) qvtest::WriteFile(target, "old");
  InjectingFileSystem files;
  platform::ScopedFileSystem scope(files);
  files.failAt = c.step;

  // 100000 bytes, so the write half lands on disk before the failure.
  const TWriteReport r = patchfile::WriteTextFileReport(target, std::string(100000, 'x'), {true, ""});

  EXPECT_EQ(r.code, TWriteStatus::wrFailed);
  EXPECT_EQ(r.Result(), patchfile::TWriteResult::wrFailed);
  EXPECT_EQ(r.systemError, 28);
  EXPECT_EQ(r.reason, "injected: no space left");
  if (c.targetExists) {
    // A replace that fails keeps the old content, and only the target remains.
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"saved.ini"}));
  } else {
    // A new target that fails leaves the directory empty, with no temporary and no partial target.
    EXPECT_EQ(Names(dir_), (std::set<std::string>{}));
  }
}

// The create step runs only without a target, since nothing has been written when it fails.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailedWriteTest,
    ::testing::Values(FailureCase{"CreateNew", InjectingFileSystem::Step::Create, false},
                      FailureCase{"WriteNew", InjectingFileSystem::Step::Write, false},
                      FailureCase{"WriteReplace", InjectingFileSystem::Step::Write, true},
                      FailureCase{"SyncReplace", InjectingFileSystem::Step::Sync, true},
                      FailureCase{"CloseReplace", InjectingFileSystem::Step::Close, true},
                      FailureCase{"RenameNew", InjectingFileSystem::Step::Rename, false},
                      FailureCase{"RenameReplace", InjectingFileSystem::Step::Rename, true}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// The system's own failure: a file size limit stops the write part-way
// (as a full disk does), with the system's number and text.
TEST_F(SafeWriteTest, AWriteTheSystemStopsPartWayLeavesTheOldFileAndNoTemporaryFile) {
  const std::string target = At("saved.ini");
  qvtest::WriteFile(target, "old");
  struct rlimit saved {};
  // The current limit is saved so it can be restored right after the write.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // A file-size limit of 4096 bytes for this process; the 65536-byte write goes past it.
  small.rlim_cur = 4096;
  // SIGXFSZ is ignored, so going past the limit makes the write fail with EFBIG instead of ending
  // the process.
  void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const TWriteReport r = patchfile::WriteTextFileReport(target, std::string(65536, 'x'), {true, ""});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_EQ(r.code, TWriteStatus::wrFailed);
  // Both the system's number and its own strerror text reach the report.
  EXPECT_EQ(r.systemError, EFBIG);
  EXPECT_EQ(r.reason, std::strerror(EFBIG));
  EXPECT_EQ(ReadAll(target), "old");
  // The old file stays, and the temporary that was cut short has been removed.
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"saved.ini"}));
}
#endif

}  // namespace
