// The directories of a restore, reached one component at a time from the
// destination's descriptor.
//
// Below a destination of its own, a restore never follows a symbolic link it
// did not make nor one it made: every directory on the way to an entry is
// opened with O_NOFOLLOW relative to the descriptor of the one before, and
// the entry itself is then made or changed with the *at calls relative to the
// descriptor of its directory. A link (or a file) standing where a directory
// of the path should be blocks the entry, which is reported and missed.
// A restore to the original place (the destination "/", or the session's own
// root with its paths kept) walks the same way but follows the links that
// stand there, which are the user's layout.
//
// The chain of descriptors of the directory in hand is kept open, so that the
// files of one directory cost no walk at all and a neighbour directory only
// the components that differ.
//
// Keys are paths relative to the destination: components joined by "/", no
// ".", "..", empty components or leading "/" (UagRestoreKey makes them);
// "" is the destination itself.
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

// Starts the walk at the working directory (the destination). followLinks:
// links on the way are followed (a restore to the original place).
// Closes what an earlier walk kept.
void DestWalkBegin(bool followLinks);
void DestWalkEnd();
bool DestWalkFollowsLinks();
// The destination's own descriptor (-1 before DestWalkBegin).
int DestRootFd();

// The directory that holds the last component of key, and that component in
// *leaf (a view into key). The descriptor belongs to the walk and stays valid
// until the next call. With make, missing directories are made (mode 0700,
// given to the job user when one is set; see DestOpenUpMadeDirectories) and
// the blocking file flags of the directories on the way are cleared. -1 with
// errno: ENOENT a directory is missing (make unset), ELOOP a symbolic link
// stands where a directory is, ENOTDIR another object does; DestBlockedAt()
// then names the part of key that blocks.
int DestParent(std::string_view key, std::string_view* leaf, bool make);
// A descriptor of the directory key itself (O_PATH), walked the same way but
// owned by the caller and not kept in the chain. -1 with errno as above.
int DestOpenDirectory(std::string_view key);
// What a new file in dirFd (a descriptor DestParent returned) starts with;
// asked once per directory in hand.
struct DestDirFacts {
  bool passesFlags = true;  // it may take file flags from the directory
  bool plainMode = false;   // its mode is the one asked for less the umask (no default ACL)
  mode_t umask = 0777;
  bool ownerKnown = false;  // it gets uid and gid
  uid_t uid = 0;
  gid_t gid = 0;
};
const DestDirFacts& DestParentFacts(int dirFd);
// The part of key that blocked the last failed walk.
std::string_view DestBlockedAt(std::string_view key);

// Directories made only as parents of entries stay owner-only while the
// restore runs. A directory whose own attributes were set is no longer one of
// them; at the end of a restore the rest are opened up to 0755 (less the
// umask), as a parent made by tar would be.
void DestAttributesSet(std::string_view key);
void DestOpenUpMadeDirectories();
