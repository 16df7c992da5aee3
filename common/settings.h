// Process-wide settings of the agent. Start-up (environment, command line,
// uag.cfg) and job preparation write them; every other unit reads them directly.
#pragma once
#include <cstdint>
#include <sys/types.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

// ---- Agent flags: four bytes of independent bits -------------------------
extern unsigned char uagFlg[4];

struct UagFlagBit {
  int byte;
  unsigned char bit;
};
constexpr UagFlagBit RestoreAtimeFlag{0, 0x01};
constexpr UagFlagBit SkipNfsFlag{0, 0x02};
constexpr UagFlagBit CheckLockFlag{0, 0x04};
constexpr UagFlagBit FollowLinkFlag{0, 0x80};
constexpr UagFlagBit NoUserSwitchFlag{1, 0x01};
constexpr UagFlagBit OneFileSystemFlag{1, 0x02};
constexpr UagFlagBit PollPauseFlag{1, 0x04};
constexpr UagFlagBit BlockingSocketFlag{1, 0x40};
constexpr UagFlagBit AsyncAbortFlag{1, 0x80};
constexpr UagFlagBit SockBufSizeFlag{2, 0x40};
constexpr UagFlagBit PrePostFlag{2, 0x80};

inline bool UagFlagIsSet(UagFlagBit f) { return (uagFlg[f.byte] & f.bit) != 0; }
inline void UagFlagSet(UagFlagBit f) { uagFlg[f.byte] |= f.bit; }
inline void UagFlagClear(UagFlagBit f) { uagFlg[f.byte] &= static_cast<unsigned char>(~f.bit); }

// ---- Settings with defaults (applied at the first option pass) -----------
extern uint16_t Max_Packet;        // ring slots
extern int SHMSlotSize;            // payload bytes per ring slot
extern int Socket_BufSize;         // -1: probe the maximum
extern uint16_t nMsecs;            // poll pause in ms
extern char BreakPoint;
extern int FTCRCFlag;
extern char DEBUGLOCAL;
extern int Old3xVersionTape;
extern char CurrentTapeFormat;     // 0 old, 1 uff, 2 tar, 3 cpio, 4 image, 5 raw
extern signed char SnapShotLevel;
extern signed char BKSnapShotLevel;
extern char PointAndTimeFlag;
extern char RawDevice;
extern char RawDevName[256];
extern char CRYPTFlag;             // 2: password given on the command line
extern char ZipType;
extern char ZipLevel;
extern int CompHashNum;
extern char LocalBackupOption;
extern int PrescriptTimeOut;

// ---- Option-driven settings, default 0 or empty ---------------------------
extern char encryptpasswd[256];
extern char PreBackUp[64], PostBackUp[64], PreRestore[64], PostRestore[64];
extern char PrB, PoB, PrR, PoR;
extern char pWaitForever, pIrrCompletTime;
extern char SpN;                   // sparse-file handling
extern char ReF;                   // user regular expressions
// Directories a backup leaves out below its source roots: those holding a
// valid CACHEDIR.TAG (-?excludecaches), and those holding an entry of one of
// these names (-?excludeifpresent NAME).
extern char ExcludeCaches;
extern std::vector<std::string> ExcludeIfPresent;
extern char WhereSnapshot[1024];
extern char TmpSnapshot[1024];
extern char AC5F0012;
extern char DEBUGout[256];

// ---- Other start-up state --------------------------------------------------
extern int tcpfd2;                 // server socket, -1 when none
extern char MSGDIR[1024];          // message directory (QZAGENT_HOME)
extern char PKGDIR[1024];          // object home
extern int SrvPlatform;            // 3: the server runs on NetWare
extern int NewENCType;             // password-encoding variant of the server
extern int doing_db_backup;
extern char validHost;
extern int debugLevel;             // 0..9
extern int countstats[1024];       // per-slot ring statistics

// ---- Identity blocks --------------------------------------------------------
struct INFO_CLIENT_AGENT {
  char AGName[256];
  char BuildPlatForm[96];
  char ProgName[32];
  char VER_MAJ, VER_MIN, VER_REV;
  char KorvaneVer;
  char IPaddr[32];
  gid_t ProgGid;
  char HomeDir[724];
  char SingleMode;
  char resrv[3];
  int BuildNum;
  int IsType;
  char StrBuildNum[128];
  struct utsname os;
};

struct INFO_KVN_SERVER {
  char KVServerName[64];
  char VER_MAJ, VER_MIN, VER_REV;
  char IsKVNOpen;
  uint16_t NodeType;
  char IPaddr[32];
  char pad2[26];
};

extern INFO_CLIENT_AGENT ICA;
extern INFO_KVN_SERVER IAS;

// Applies the defaults of the settings table (first option pass).
void DavodoSetDefaults();
