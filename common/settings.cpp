/*
 * Defines the process-wide settings as plain globals that other code reads and writes directly,
 * with one function to put a part of them back to their starting values.
 */
#include "common/settings.h"

#include <cstring>

unsigned char uagFlg[4];

uint16_t Max_Packet = 128;
int SHMSlotSize = 16384;
int Socket_BufSize = 16384;
uint16_t nMsecs = 1;
char BreakPoint = 0;
int FTCRCFlag = 0;
char DEBUGLOCAL = 0;
int Old3xVersionTape = 0;
char CurrentTapeFormat = 1;
signed char SnapShotLevel = 0;
signed char BKSnapShotLevel = 0;
char PointAndTimeFlag = 0;
char RawDevice = 0;
char RawDevName[256];
char CRYPTFlag = 0;
char ZipType = 0;
char ZipLevel = 0;
int CompHashNum = 1;
char LocalBackupOption = 1;
int PrescriptTimeOut = 0;

char encryptpasswd[256];
char PreBackUp[64], PostBackUp[64], PreRestore[64], PostRestore[64];
char PrB, PoB, PrR, PoR;
char pWaitForever, pIrrCompletTime;
char SpN;
char ReF;
char ExcludeCaches;
std::vector<std::string> ExcludeIfPresent;
char WhereSnapshot[1024];
char TmpSnapshot[1024];
char AC5F0012;
char DEBUGout[256];

// Descriptor 0 is valid, so -1 stands for no socket.
int tcpfd2 = -1;
char MSGDIR[1024];
char PKGDIR[1024];
int SrvPlatform = 0;
int NewENCType = 0;
int doing_db_backup = 0;
char validHost = 0;
int debugLevel = 0;
int countstats[1024];

INFO_CLIENT_AGENT ICA;
INFO_KVN_SERVER IAS;

// Repeats the initial values above by hand, so a new default has to go in both places.
// encryptpasswd, ExcludeIfPresent, tcpfd2, ICA and IAS, among others, keep what they hold.
void DavodoSetDefaults() {
  Max_Packet = 128;
  SHMSlotSize = 16384;
  Socket_BufSize = 16384;
  nMsecs = 1;
  BreakPoint = 0;
  FTCRCFlag = 0;
  DEBUGLOCAL = 0;
  Old3xVersionTape = 0;
  CurrentTapeFormat = 1;
  SnapShotLevel = BKSnapShotLevel = 0;
  PointAndTimeFlag = 0;
  RawDevice = 0;
  // Empties the string only; bytes after the first stay.
  RawDevName[0] = '\0';
  CRYPTFlag = 0;
  ZipType = ZipLevel = 0;
  CompHashNum = 1;
  LocalBackupOption = 1;
  PrescriptTimeOut = 0;
}
