#include "patch/PatchWriter.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>

#include "platform/FileSystem.h"

namespace patchfile {

std::string PatchTextFor(const std::int32_t (&values)[ImageLength]) {
  std::string body;
  body.reserve(ImageLength * 16);
  for (int i = 0; i < ImageLength; ++i) {
    if (i > 0) body += '\n';
    body += std::to_string(i) + ";" + std::to_string(values[i]);
  }
  // The sum of the characters before the end mark as signed 8-bit numbers,
  // wrapping like the reader's 32-bit add.
  std::uint32_t sum = 0;
  for (char c : body)
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(c)));
  return body + "E" + std::to_string(static_cast<std::int32_t>(sum)) + "\n";
}

namespace {

namespace fs = std::filesystem;
using platform::FileKind;
using platform::FileStatus;
using platform::SystemError;

TWriteReport Report(TWriteStatus code, const std::string& target, const SystemError& error = {}) {
  TWriteReport r;
  r.code = code;
  r.systemError = error.Code;
  r.reason = error.Text;
  r.target = target;
  return r;
}

std::string DirectoryOf(const std::string& path) {
  const fs::path dir = fs::path(path).parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

// Six letters and digits, lower case only so that no two names differ only
// in case where the system ignores it.
std::string RandomPart() {
  static std::mutex mu;
  static std::mt19937_64 rng(
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::lock_guard<std::mutex> lock(mu);
  std::string part(6, ' ');
  for (char& c : part) c = kChars[rng() % (sizeof kChars - 1)];
  return part;
}

// Where the text goes and what it replaces, or why it cannot go anywhere.
struct TPlan {
  TWriteReport problem;  // wrWritten: none
  std::string target;    // the end of the links on the given name
  std::string directory;
  bool replaces = false;  // a file is there
  std::uint32_t mode = 0;
};

bool Identity(platform::IFileSystem& files, const std::string& path, FileStatus& status) {
  SystemError ignored;
  return files.Status(path, true, status, ignored) && status.Kind != FileKind::Missing &&
         (status.Volume != 0 || status.Index != 0);
}

TPlan Plan(const std::string& path, const TWriteOptions& options) {
  platform::IFileSystem& files = platform::FileSystem();
  TPlan plan;
  plan.target = path;
  SystemError error;
  auto fail = [&](TWriteStatus code, const SystemError& e = {}) {
    plan.problem = Report(code, plan.target, e);
    return plan;
  };
  if (path.empty()) return fail(TWriteStatus::wrFailed);

  FileStatus named;
  if (!files.Status(path, false, named, error)) return fail(TWriteStatus::wrFailed, error);
  // An edit through a link writes the file it names; the link stays.
  if (named.Kind == FileKind::Link && !files.ResolveLinks(path, plan.target, error))
    return fail(TWriteStatus::wrFailed, error);
  FileStatus target;
  if (!files.Status(plan.target, true, target, error)) return fail(TWriteStatus::wrFailed, error);
  // These come before "exists": overwriting would not help them.
  if (target.Kind == FileKind::Directory) return fail(TWriteStatus::wrIsDirectory);
  if (target.Kind == FileKind::Other) return fail(TWriteStatus::wrNotAFile);
  FileStatus guarded;
  if (target.Kind == FileKind::Regular && !options.protectedFile.empty() &&
      Identity(files, options.protectedFile, guarded) && (target.Volume != 0 || target.Index != 0) &&
      guarded.Volume == target.Volume && guarded.Index == target.Index)
    return fail(TWriteStatus::wrIsPatchFile);
  // Even a dangling link is something there.
  if (named.Kind != FileKind::Missing && !options.overwrite) return fail(TWriteStatus::wrExists);
  if (!fs::path(plan.target).has_filename()) return fail(TWriteStatus::wrFailed);

  plan.directory = DirectoryOf(plan.target);
  FileStatus dir;
  if (!files.Status(plan.directory, true, dir, error)) return fail(TWriteStatus::wrNoDirectory, error);
  if (dir.Kind != FileKind::Directory) return fail(TWriteStatus::wrNoDirectory);

  plan.replaces = target.Kind == FileKind::Regular;
  plan.mode = plan.replaces ? target.Mode : files.NewFileMode();
  return plan;
}

// A new file of a name nobody else uses, beside the target: whatever has
// one of the names tried (a file, a link) is left alone and another name is
// tried.
std::unique_ptr<platform::INewFile> CreateTemporary(const TPlan& plan, std::string& name,
                                                    SystemError& error) {
  platform::IFileSystem& files = platform::FileSystem();
  // Room for the added part within the usual limit of 255 for one name.
  const std::string base = fs::path(plan.target).filename().string().substr(0, 200);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = (fs::path(plan.directory) / (base + "." + RandomPart() + ".part")).string();
    auto file = files.CreateNew(name, error);
    if (file != nullptr || !files.AlreadyExists(error)) return file;
  }
  return nullptr;
}

}  // namespace

TWriteResult TWriteReport::Result() const {
  switch (code) {
    case TWriteStatus::wrWritten:
      return TWriteResult::wrWritten;
    case TWriteStatus::wrExists:
      return TWriteResult::wrExists;
    case TWriteStatus::wrNoDirectory:
      return TWriteResult::wrNoDirectory;
    case TWriteStatus::wrFailed:
    case TWriteStatus::wrIsDirectory:
    case TWriteStatus::wrNotAFile:
    case TWriteStatus::wrIsPatchFile:
      break;
  }
  return TWriteResult::wrFailed;
}

bool SameFile(const std::string& a, const std::string& b) {
  platform::IFileSystem& files = platform::FileSystem();
  FileStatus sa, sb;
  return Identity(files, a, sa) && Identity(files, b, sb) && sa.Volume == sb.Volume && sa.Index == sb.Index;
}

TWriteReport CheckTargetReport(const std::string& path, const TWriteOptions& options) {
  const TPlan plan = Plan(path, options);
  if (!plan.problem.Ok()) return plan.problem;
  // The directory may refuse a new file (read-only, no permission, a full
  // or read-only file system): only creating one tells for sure.
  SystemError error;
  std::string name;
  std::unique_ptr<platform::INewFile> file = CreateTemporary(plan, name, error);
  if (file == nullptr) return Report(TWriteStatus::wrFailed, plan.target, error);
  file.reset();
  if (!platform::FileSystem().Remove(name, error)) return Report(TWriteStatus::wrFailed, plan.target, error);
  return Report(TWriteStatus::wrWritten, plan.target);
}

TWriteReport WriteTextFileReport(const std::string& path, const std::string& text,
                                 const TWriteOptions& options) {
  const TPlan plan = Plan(path, options);
  if (!plan.problem.Ok()) return plan.problem;
  platform::IFileSystem& files = platform::FileSystem();
  SystemError error;
  std::string name;
  std::unique_ptr<platform::INewFile> file = CreateTemporary(plan, name, error);
  if (file == nullptr) return Report(TWriteStatus::wrFailed, plan.target, error);

  // The permissions come last, when the text is complete; then the data goes
  // to the disk before the name does, so a power loss cannot leave an empty
  // file under the name.
  bool ok = file->Write(text.data(), text.size(), error) && file->SetMode(plan.mode, error) &&
            file->Sync(error) && file->Close(error);
  file.reset();
  // Without overwriting, a file that came into being while the text was
  // written (or the board was read) is not replaced.
  if (ok && !files.Rename(name, plan.target, options.overwrite, error)) {
    SystemError ignored;
    files.Remove(name, ignored);
    return Report(
        files.AlreadyExists(error) && !options.overwrite ? TWriteStatus::wrExists : TWriteStatus::wrFailed,
        plan.target, files.AlreadyExists(error) ? SystemError{} : error);
  }
  if (!ok) {
    SystemError ignored;
    files.Remove(name, ignored);
    return Report(TWriteStatus::wrFailed, plan.target, error);
  }
  files.SyncDirectory(plan.directory);
  return Report(TWriteStatus::wrWritten, plan.target);
}

TWriteResult WriteTextFile(const std::string& path, const std::string& text, bool overwrite) {
  return WriteTextFileReport(path, text, TWriteOptions{overwrite, ""}).Result();
}

TWriteResult CheckTarget(const std::string& path, bool overwrite) {
  return CheckTargetReport(path, TWriteOptions{overwrite, ""}).Result();
}

}  // namespace patchfile
