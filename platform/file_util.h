#pragma once
// Small file and system helpers shared by every engine. They report failure
// by their result and never show a message.

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace tess {

class File;
enum class SeekMethod;

// Size in bytes from a status query by name; the value is 0 when it
// cannot be read (StatFailed).
Result<int64_t> GetFileSize64(const std::string& path);
// Moves the file position; SeekFailed (also kept as file.status()) when
// it cannot.
Status SeekFile64(File& file, int64_t distance, SeekMethod method);
// True when an entry of that literal name exists and is not a directory,
// whatever it is (a symbolic link counts, even a dangling one).
bool FileExists(const std::string& path);
// True when the name leads, through any symbolic links, to something that
// is not a directory: a file that can be opened to be read.
bool FileTargetExists(const std::string& path);
// True when, after trailing '/' are removed, path names a directory.
bool DirectoryExists(const std::string& path);
// Index of the last occurrence of sub in text, or -1.
int64_t FindLast(const std::string& text, const std::string& sub);

inline int64_t KBToBytes(int64_t kb) { return kb * 1024; }
inline int64_t BytesToKB(int64_t bytes) { return bytes / 1024; }  // truncates toward zero
inline uint32_t BytesToKB32(uint32_t bytes) { return bytes >> 10; }

// Bytes available to the caller on the volume holding dir, / 1024; -1 when unknown.
int64_t GetFreeSpaceKB(const std::string& dir);
// Not an NTFS test: may the volume hold files of 4 GiB or more? False only
// on FAT (vfat/msdos).
bool VolumeHoldsFilesOver4GiB(const std::string& path);
enum class VolumeKind { Unknown, Writable, ReadOnly, Optical };
// Optical: ISO 9660 or UDF; ReadOnly: any other read-only mount.
VolumeKind GetVolumeKind(const std::string& path);
// ISO 9660 or UDF file system, or a read-only mount.
bool IsReadOnlyVolume(const std::string& path);
// May new files be made in dir (permissions and a writable mount)?
bool DirectoryWritable(const std::string& dir);

// The system's text for the calling thread's last error (errno).
std::string GetSystemErrorText();
std::string GetSystemErrorText(int err);

// Upper-case copy (ASCII), for option keys and the ".SEG" endings.
std::string ToUpper(std::string s);
// Directory part up to and including the last '/', or empty.
std::string DirectoryPart(const std::string& path);
// Part after the last '/'.
std::string FileNamePart(const std::string& path);

}  // namespace tess
