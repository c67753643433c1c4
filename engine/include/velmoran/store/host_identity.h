// The name of the machine this process runs on, as session leases record it.
//
// Leases compare host names to decide whether a holder's process id can be
// probed here (same machine) or only judged by the age of its file (another
// machine sharing the history folder). The name is the system's host name;
// a machine without a usable one shares a generated name through the file
// "velmoran-host-id" in the temporary folder, so every process of that
// machine still agrees on one name.
//
//   const store::HostIdentity& me = store::host_identity();
//   lease.hostname = me.hostname;
//
// Threading: `host_identity` may be called from any thread; the first call
// computes the identity once while concurrent first callers wait for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/base/time.h"

namespace velmoran::store {

// The host-id file's name inside the temporary folder.
inline constexpr std::string_view kHostIdFileName = "velmoran-host-id";
// The temporary folder when TMPDIR is not set.
inline constexpr std::string_view kDefaultTemporaryFolder = "/tmp";
// What a generated host name starts with; a version 4 UUID follows.
inline constexpr std::string_view kGeneratedHostPrefix = "host-";

struct HostIdentity {
  // The text naming this machine; never empty.
  std::string hostname;
  // When the identity was computed: the process's first lease operation.
  Timestamp process_start;
};

// This process's identity, computed on the first call (see resolve_host_name)
// and the same for the rest of the process's life. Never fails; blocks only
// on the first call, for a few small file operations.
const HostIdentity& host_identity();

// The folder of the host-id file: TMPDIR when it is set and not empty, else
// "/tmp".
std::filesystem::path temporary_folder();

// The host name rules, with the system's answer passed in (nullopt when the
// system gave none):
// 1. the system's name when it is UTF-8 and not blank after trimming Unicode
//    white space at both ends (the trimmed name);
// 2. else the trimmed text of the host-id file in `temporary_folder`, when
//    it is readable and not blank;
// 3. else "host-" and a new version 4 UUID, published as the host-id file.
//    The file appears with its whole text at once and is never replaced, so
//    processes racing to create it all end up with the winner's text. When
//    the file cannot be written this process keeps its own text.
// Never fails. Blocking file I/O.
std::string resolve_host_name(std::optional<std::string_view> system_name,
                              const std::filesystem::path& temporary_folder);

}  // namespace velmoran::store
