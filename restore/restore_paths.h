// Restore paths and the directory stack.
//
// A directory's mode, owner, times and file flags are set only after its
// contents are restored (writing into a directory changes its modification
// time, and a read-only or immutable directory would refuse the files), so
// the writer keeps the chain of enclosing directories on a stack and applies
// each entry's attributes when it pops it: mode, owner, extended attributes,
// times, and the file flags last (flags such as immutable would otherwise make
// the other settings fail).
//
// Also here: creating the restore destination (make_dir, make_restore_dir).
// NormPath, GetCommonPath and GetDBDir are shared with backup: NormPath and
// make_path are in filter/make_path.h, GetCommonPath and GetDBDir in
// backup/source_path.h.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "filter/make_path.h"

struct EaList;

struct URDIR_STACK {
  struct stat ss;      // status from tape: mode, owner, group, times
  uint32_t ss_flags;   // file flags to apply (0 unless a file-flags stream set them)
  char* dname;         // destination path, owned
  void* pAcl;          // reserved for access-control entries; always empty
  int iAclCount;       // not read
  EaList* eas;         // extended attributes to apply, owned (null: none)
};

constexpr int UR_STACK_GROWTH = 128;
extern URDIR_STACK* URDirStack;
extern int URDirIndex;           // entries in use
extern int gCurrentStackSize;    // entries allocated

// Copies status and name on top. 0, or -1 after a message (stack unchanged).
int Push_UR(const struct stat* status, const char* name);
// Removes the top entry: its status, name (cut to nameSize) and pending file
// flags out. The caller applies them with UagSetDirAttributes. 0, or -1 on an
// empty stack ("Pop_UR: Stack Underflow").
int Pop_UR(struct stat* status, char* name, std::size_t nameSize, uint32_t* flags);
// The same, and the entry's extended attributes moved into eas (emptied when it
// has none).
int Pop_UR(struct stat* status, char* name, std::size_t nameSize, uint32_t* flags, EaList* eas);
// Frees every name and the array; nothing is applied.
void PopAll_UR();
// Sets the file flags of entry index (the caller passes GetURIndex() - 1).
void Modify_UR(int index, uint32_t flags);
// Gives entry index the extended attributes to apply (moved from eas).
void Modify_UR(int index, EaList&& eas);
int GetURIndex();

// Sets a restored directory's mode, owner, extended attributes (when eas is
// given) and times from its tape status and then its file flags (when
// nonzero), without following a symbolic link at path and refusing a path that
// runs through a link the restore made. Failures are logged (300009, 280019,
// 280331, 280014, tag first) and counted as missed. 0 when everything was set,
// -1 otherwise.
int UagSetDirAttributes(const char* tag, const struct stat* ss, uint32_t flags, const char* path,
                        const EaList* eas = nullptr);

// The restore destination: exists (a warning when not writable and
// searchable) or is created. 0 or -1.
int make_dir(const char* root);
// make_dir in a child process: the child's exit status (0 or 2), or -1.
int make_restore_dir(const char* root);
