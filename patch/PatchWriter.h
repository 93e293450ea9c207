// Writes a configuration as a patch file: one "index;value" entry per value,
// the end mark and the checksum, in the form the patch run reads. Patching a
// board with such a file gives it back exactly these values.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/ConfigImage.h"

namespace patchfile {

// The whole text of the file, ending in a line end after the checksum.
std::string PatchTextFor(const std::int32_t (&values)[ImageLength]);

enum class TWriteResult {
  wrWritten,
  wrExists,       // the file is there and overwriting was not asked for
  wrNoDirectory,  // the directory it should go to does not exist
  wrFailed,       // it could not be created or written completely
};

// The results of the reporting calls below: those of TWriteResult and the
// cases a caller words differently (none of them is helped by overwriting).
enum class TWriteStatus {
  wrWritten,
  wrExists,
  wrNoDirectory,
  wrFailed,       // the system refused a step: see systemError and reason
  wrIsDirectory,  // the name is a directory's
  wrNotAFile,     // the name is a device, a pipe or another non-file
  wrIsPatchFile,  // the name is another name of the protected file
};

struct TWriteReport {
  TWriteStatus code = TWriteStatus::wrWritten;
  // For wrFailed (and wrNoDirectory when the system was asked): the system's
  // error number (errno on Linux, GetLastError on Windows) and its text;
  // 0 and "" when the system reported nothing.
  int systemError = 0;
  std::string reason;
  // The file that was (or would be) written: the end of the links on the
  // given name.
  std::string target;

  bool Ok() const { return code == TWriteStatus::wrWritten; }
  // The four-valued result; the cases TWriteResult lacks are wrFailed.
  TWriteResult Result() const;
};

struct TWriteOptions {
  // Replace a file that is there (through its links: the link stays, the
  // file it names is replaced and keeps its permissions).
  bool overwrite = false;
  // A file that must never be written, by whatever name it is reached (the
  // patch file of the run); empty for none.
  std::string protectedFile;
};

// Writes `text` to `path`. The text goes to a new temporary file of a name
// nobody else uses, in the target's directory, is forced to the disk and only
// then takes the name, so a failed write leaves no partial file, no
// temporary file, and never spoils a file it was to replace; nothing that
// already exists is ever followed or replaced on the way.
TWriteReport WriteTextFileReport(const std::string& path, const std::string& text,
                                 const TWriteOptions& options);

// Whether a file could go to `path`: the same checks as the write, and a
// temporary file created and removed in the target's directory, so a
// directory that cannot be written is found before any work is done. Writes
// nothing; wrWritten means "possible".
TWriteReport CheckTargetReport(const std::string& path, const TWriteOptions& options);

// Whether both names reach the same existing file (by the system's identity
// of the file, not by spelling: another spelling, a link or a second hard
// link all count).
bool SameFile(const std::string& a, const std::string& b);

// The same as the reporting calls without a protected file, as TWriteResult.
TWriteResult WriteTextFile(const std::string& path, const std::string& text, bool overwrite);
TWriteResult CheckTarget(const std::string& path, bool overwrite);

}  // namespace patchfile
