// The system calls of the record: appending whole lines to a file shared by
// several processes. The record is a file of the technician's machine, also
// when the board is simulated, so this is no part of the platform seam, which
// the simulated machine replaces; each system has its own source
// (record/linux/, record/win32/), chosen by the build.
#pragma once

#include <string>
#include <string_view>

namespace record {

// Opens the file for appending, creating it when it is missing, and closes
// it again; false, with the system's reason in `why`, when it cannot be
// opened so or is no regular file.
bool OpenForAppend(const std::string& path, std::string& why);

// Appends the bytes to the end of the file with one write, so that no other
// process's append can come between them or overwrite them; never truncates.
// false, with the reason in `why`, when the bytes could not all be written.
bool AppendWhole(const std::string& path, std::string_view bytes, std::string& why);

// The machine's host name, or an empty text.
std::string HostName();

}  // namespace record
