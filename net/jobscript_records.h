// The records of a job script as the agent keeps them in memory.
//
// On the wire every record is a fixed-size block in the server's 32-bit layout
// with big-endian integers and 32-bit presence words where the server had
// pointers (net/jobscript_wire.h has the offsets). In memory the same records
// are plain structures with host-order integers and real pointers: a pointer
// is null when the server sent nothing for it, and fields the agent never reads
// through (the "ignored" pointers of the server) are always null.
//
// Fields received "as sent" keep the bytes of the wire read in host order (so a
// big-endian 7 in a 16-bit field reads 0x0700 here); the comments mark them.
//
// Strings and lists are separately allocated buffers of their length plus at
// least eight zero bytes. A name list holds its names one after another, each
// ended by a zero byte.
#pragma once
#include <cstdint>

// The server's value of a field kept as sent (its bytes arrived big-endian).
inline uint16_t AsSentValue16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }
inline uint32_t AsSentValue32(uint32_t v) { return __builtin_bswap32(v); }

// Record type codes: the command byte of each record's packet.
enum : unsigned char {
  FSAG_COMMON_INFO = 1,
  FSAG_KVN_CONFIG = 2,
  FSAG_KVQJDT = 3,
  FSAG_KVNODE = 5,
  FSAG_FILTER = 6,
  FSAG_VOLUME_HEADER_REC = 12,
  FSAG_SESSION_HEADER_REC = 13,
  FSAG_STREAM = 14,
  FSAG_KVDTAPE = 18,
  FSAG_KVTAPEITEM = 20,
  FSAG_KVDDISK = 21,
  FSAG_KVDISKITEM = 23,
  FSAG_TIMELIST = 25,
  FSAG_KVDTAPEX = 26,
  FSAG_KVDDISKEX = 27,
  FSAG_KVNODEX = 28,
  FSAG_KVQJDTEX = 29,
  FSAG_DISKEXNEXTORACLE = 30,
  FSAG_NODEXNEXTORACLE = 31,
};

// Filter types (usFilterType).
enum : uint16_t {
  KVFILTER_TYPE_VOLUME = 1,
  KVFILTER_TYPE_FILE = 2,
  KVFILTER_TYPE_DIR = 3,
  KVFILTER_TYPE_TIMERANGE = 4,
  KVFILTER_TYPE_ATTRIBUTE = 5,
  KVFILTER_TYPE_SIZE = 7,
  KVFILTER_TYPE_DIRNAME = 8,
  KVFILTER_TYPE_SIZE_AS_SENT = 0x0700,  // a size filter's type word is kept as sent
};

// Option bits that decide which records follow on the wire.
constexpr uint32_t KVNODE_HAS_NODEX = 1u << 29;       // KVNODE.fOptions
constexpr uint32_t KVDDISK_HAS_DISKEX = 1u << 29;     // KVDDISK.fOptions
constexpr uint32_t KVDTAPE_HAS_TAPEX = 1u << 27;      // KVDTAPE.fOptions
constexpr uint32_t KVNODEX_HAS_ORACLE = 0x40;         // KVNODEX.fOptions
constexpr uint32_t KVDDISKEX_HAS_ORACLE = 0x40;       // KVDDISKEX.fOptions
constexpr uint32_t KVDTAPEX_HAS_ORACLE = 0x80;        // KVDTAPEX.fOptions
constexpr uint32_t KVQJDTEX_STAGING = 0x1;            // KVQJDTEX.fOptionsEx

// One filter record. The type word decides which group of fields the server
// filled; the others stay 0. `raw` keeps the 32 bytes as received.
struct KVFILTER {
  uint16_t usFilterType;   // host order, except a size filter (as sent: 0x0700)
  uint16_t nInclExcl;      // 0 include, otherwise exclude
  // KVFILTER_VOLUME, KVFILTER_FILE, KVFILTER_DIR, directory filter (1, 2, 3, 8)
  uint32_t nItems;
  char* pszNameList;       // nItems names, each ended by a zero byte
  uint16_t usDataSize;
  // KVFILTER_TIMERANGE (4)
  uint16_t nFSFields;
  uint16_t nTRType;
  uint32_t ulStartTime;
  uint32_t ulEndTime;
  uint16_t nTimeUnit;
  uint16_t nPadding1;
  // KVFILTER_ATTRIBUTE (5)
  uint32_t fAttribute;
  // KVFILTER_SIZE (7)
  uint16_t nSizeType;
  uint8_t nMultipleType;   // as sent
  uint8_t nMultipleType2;  // as sent
  uint32_t ulLowSize;
  uint32_t ulHighSize;
  uint32_t ulLowSize2;
  uint32_t ulHighSize2;
  uint8_t raw[32];
};

struct KVN_CONFIG {  // all as sent
  uint32_t maxProcess;
  uint32_t broadCastFreq;
  uint32_t flags;
  uint32_t cacheBufferThreshold;
  uint32_t actLogNDays;
};

struct KVDISKITEM {
  char* pszPath;
  uint32_t nFiles;
  char* pszFileList;  // nFiles names
  uint32_t fOptions;
  uint32_t fOptionsEx;  // as sent
  uint8_t reserved[12];
};

struct KVDDISKEXNEXTORACLE_MULTI_INSTANCE {
  char* pszOracleUserName;
  char* pszOraclePwd;
  char* pszRManCatOwner;
  char* pszRManCatPW;
  char* pszOffloadHost;
  char* pszBackPiecePrefix;
  char* pszBackPieceSuffix;
  char* pszArchPattern;
  char* pszRManScript;
  char* pszRManBakTag;
  uint32_t fOptions;
  uint32_t ulArchFromTime;
  uint32_t ulArchUntilTime;
  uint32_t uiIncrementalLevel;
  uint32_t uiChannels;
  uint32_t uiBackPieceSize;
  uint32_t uiReadRate;
  uint32_t uiFilesPerBackSet;
  uint32_t uiMaxOpenFiles;
  uint32_t uiSetSize;
  uint32_t uiBlockSize;
  uint32_t uiCopies;
  uint32_t uiArchLogSel;
  uint32_t uiThread;
  uint32_t uiArchFromSCN;
  uint32_t uiArchUntilSCN;
  uint32_t uiArchFromLogSeq;
  uint32_t uiArchUntilLogSeq;
  uint32_t uiWaitForDriveTime;
  uint32_t uiMasterJobID;
  uint32_t uiDummyJobID;
  char pszOpaque[256];  // as sent
  uint32_t uiPadding1;
  uint8_t reserved[36];
};

struct KVDDISKEX {
  uint16_t nCompareFirstMB;
  uint16_t usTapeSequence;
  uint16_t usTapeSession;
  uint8_t reserved[50];
  uint32_t fOptions;
  KVDDISKEXNEXTORACLE_MULTI_INSTANCE* pvNextExtension;
};

struct KVDDISK {
  char* pszDiskName;
  char* pszDiskPW;
  uint32_t nFilterItems;
  KVFILTER* pvFilterList;
  uint32_t nDiskItems;
  KVDISKITEM* pKVDiskItemList;
  uint16_t usFileSystem;
  uint16_t usInterleafPriority;
  uint32_t fOptions;
  uint8_t aucInternal[4];
  char* pszDiskPW2;
  char* pszUserName;    // never sent: always null
  char* pszEncryptKey;
  KVDDISKEX* pKVDDiskEx;
};

struct KVTAPEITEM {
  uint32_t ulQFAChunkNum;
  uint16_t usQFAChunkOffset;
  uint16_t nPadding1;
  char* pszFileorDir;   // without its leading part up to the first '/'
  uint32_t fOptions;
  uint8_t reserved[16];
};

struct KVNODEXNEXTORACLE {
  char* pszOracleUserName;
  char* pszOraclePwd;
  char* pszRManCatOwner;
  char* pszRManCatPW;
  char* pszRManScript;
  char* pszArchPattern;
  char* pszRManBakTag;
  uint32_t ulRestoreTime;
  uint32_t ulRecUntilTime;
  uint32_t ulArchFromTime;
  uint32_t ulArchUntilTime;
  uint32_t uiRecUntilSCN;
  uint32_t uiRecUntilLogSeq;
  uint32_t uiChannels;
  uint32_t uiRestoreMethod;
  uint32_t uiArchFromSCN;
  uint32_t uiArchUntilSCN;
  uint32_t uiArchFromLogSeq;
  uint32_t uiArchUntilLogSeq;
  uint32_t uiThread;
  uint32_t uiRecThread;
  uint32_t uiBlockSize;
  uint32_t uiValBackUpSet;
  uint32_t uiArchLogSel;
  uint32_t uiRecoveryType;
  uint32_t uiPadding1;
  uint8_t reserved[32];
};

struct KVDTAPEX {
  char* pszDBAUser;     // not decoded
  char* pszDBAPW;       // not decoded
  uint32_t ulDBARestoreTime;
  uint8_t reserved[40];
  uint32_t fOptionsEx;  // as sent
  uint32_t fOptions;
  KVNODEXNEXTORACLE* pvNextExtension;
};

struct KVDTAPE {
  char* pszDeviceGroup;
  char* pszTapeName;
  uint16_t ulTapeID;    // 16 bits on the wire despite its name
  uint8_t ucStreamNum;  // as sent
  uint8_t ucReserved;   // as sent
  uint16_t usTapeSeq;
  uint16_t usSessionNum;
  uint32_t ulQFABlockNum;
  char* pszSessionPW;
  uint16_t nNewTapeMethod;
  uint16_t nSpanTapeMethod;
  uint16_t nNewTapeTimeout;
  uint16_t nSpanTapeTimeout;
  uint32_t nFilterItems;
  KVFILTER* pvFilterList;
  uint32_t nTapeItems;
  KVTAPEITEM* pKVTapeItemList;
  uint16_t usFileSystem;
  uint16_t nPadding1;
  uint32_t fOptions;
  char* pszPath;
  char* pszLocation;
  char* pszMediaPoolName;
  KVDTAPEX* pKVDTapeX;
};

struct KVNODEX {
  uint8_t reserved[56];
  uint32_t fOptions;
  KVNODEXNEXTORACLE* pvNextExtension;
};

struct KVAPGROOM {
  uint16_t nMonths;
  uint16_t nCopies;
  uint32_t nFilterItems;
  void* pvFilterList;   // never sent: always null
  uint32_t fOptions;
  uint8_t reserved[8];
};

// usDeviceType of a node: which kind of device list it carries.
inline bool KVNodeHasDisks(uint16_t usDeviceType) { return usDeviceType == 0 || usDeviceType == 2; }
inline bool KVNodeHasTapes(uint16_t usDeviceType) { return usDeviceType == 1 || usDeviceType == 3; }

struct KVNODE {
  uint16_t usNodeType;
  uint16_t usNodeOS;
  char* pszNodeOSVer;
  char* pszNodeName;
  char* pszNodeAddr;
  char* pszUserName;
  char* pszUserPW;
  uint32_t nFilterItems;
  KVFILTER* pvFilterList;
  uint16_t usDeviceType;
  uint16_t usInterleafPriority;
  uint32_t nDeviceItems;
  // KVDDISK[nDeviceItems] for device types 0 and 2, KVDTAPE[nDeviceItems] for
  // 1 and 3, null otherwise; use KVNodeDisks/KVNodeTapes.
  void* pvDeviceList;
  char* pszBeforeNode;
  char* pszAfterNode;
  uint16_t usBeforeNodeWait;
  uint16_t fOptionsEx;
  uint32_t fOptions;
  KVAPGROOM APGroom;
  char* pszNodeDomain;  // never sent: always null
  uint16_t usPreExitCode;  // as sent
  uint16_t nPadding2;      // as sent
  char* pszEncryptKey;  // never sent: always null
  KVNODEX* pKVNodeX;
};

// The device list of a node as disks or tapes; null when it carries the other
// kind or none.
inline KVDDISK* KVNodeDisks(const KVNODE* n) {
  return n && KVNodeHasDisks(n->usDeviceType) ? static_cast<KVDDISK*>(n->pvDeviceList) : nullptr;
}
inline KVDTAPE* KVNodeTapes(const KVNODE* n) {
  return n && KVNodeHasTapes(n->usDeviceType) ? static_cast<KVDTAPE*>(n->pvDeviceList) : nullptr;
}

struct KVSCHED {
  uint32_t dtSubmitted;
  uint32_t dtExecuteOn;
  uint16_t nMonths;
  uint16_t nDays;
  uint16_t nHours;
  uint16_t nMinutes;
  uint16_t fSkipWeekdays;
  uint16_t nExecTimes;
  uint32_t* pulExecTimes;
  uint32_t nExclTimes;
  uint32_t* pulExclTimes;
  uint16_t usScheduleMode;
  uint16_t nFilterSchedItems;
  void* pFilterSched;   // never sent: always null
  uint32_t dtRescheduleTime;
  uint8_t reserved[4];
};

struct KVOFINFO {
  uint32_t fActions;
  uint32_t fMethods;
  uint16_t nRetryCount;
  uint16_t nRetryInterval;
  uint8_t aucReserved[16];
};

struct KVFAXINFO {
  char* pszServerName;
  char* pszUserName;
  char* pszUserPW;
  char* pszFaxNumber;
  char* pszCoverPageFile;
};

struct KVEMAILINFO {
  char* pszServerName;
  char* pszUserName;
  char* pszUserPW;
  char* pszMHSDir;
  char* pszMHSId;
  char* pszMHSUserName;
};

struct KVPRINTQINFO {
  char* pszServerName;
  char* pszUserName;
  char* pszUserPW;
  char* pszQueueName;
};

struct KVAPINFO {
  char* pszSetName;
  char* pszSetPW;
  uint16_t nAPMethod;
  uint16_t nPadding1;
  uint16_t nPadding2;
  uint16_t nKVAPMethod;
  void* pKVAPMethod;    // never sent: always null
  uint16_t nSaveMonthly;
  uint16_t nSaveWeekly;
  uint16_t nSaveDaily;
  uint16_t nPadding3;   // as sent
  uint8_t aucInternal[12];
  uint32_t fOptions;
  uint16_t nMonths;
  uint16_t nCopies;
  char* pszMediaPoolName;  // never sent: always null
  char* pszSchemeName;     // never sent: always null
  uint32_t dtDefaultExecuteTime;
};

struct KVINTERLEAFINFO {  // as sent
  uint32_t fOptions;
  uint16_t usMaxPriority;
  uint16_t usMaxThreads;
  uint8_t reserved[24];
};

// Job extension. Without KVQJDTEX_STAGING in fOptionsEx the retention, copy
// and master-job fields stay as sent.
struct KVQJDTEX {
  KVINTERLEAFINFO InterleafInfo;
  uint8_t reserved1[60];
  uint32_t ulRetentionTimeForFullBkp;
  uint32_t ulRetentionTimeForIncOrDiffBkp;
  uint32_t fOptionsEx;
  uint32_t maxNumberOfStreamsToDisk;
  uint32_t ulCopyTimeForFullBkp;
  uint32_t ulCopyTimeForIncOrDiffBkp;
  uint32_t ulMasterJobNo;
  uint32_t ulMasterJobExecTime;
  uint32_t ulMasterJobMuxID;
  uint8_t ucCopyPolicyForFull;
  uint8_t ucCopyPolicyForIncDiff;
  uint8_t ucPurgePolicyForFull;
  uint8_t ucPurgePolicyForIncrDiff;
  uint8_t ucEligibleForPurgeAhead;
  uint8_t bPurgeFailedSessions;
  uint8_t bPurgeCancelledSessions;
  uint8_t bDSMakeupJobToTape;
  uint8_t bCreateDMJMakeupJobOnHold;
  uint8_t bLeaveCatalogsOnDisk;
  uint8_t reserved2[2];
  uint16_t usDSChunkSize;
  uint16_t nRetriesOnNewTapeForDMJMakeup;
  uint32_t ulRetentionTimeFinalDest;
  uint8_t ucWORMMedia[4];
  uint8_t agentOpaqueData[32];
  uint8_t reserved3[320];
  uint32_t fOptions;    // as sent
  void* pvNextExtension;  // never sent: always null
};

// The job record.
struct KVQJDATATRANSFER {
  uint32_t ulJobID;
  uint16_t usJobType;
  uint16_t usJobPosition;
  uint16_t usJobStatus;
  uint16_t nScriptType;
  uint32_t nSourceItems;
  KVNODE* pSourceList;
  uint32_t nDestItems;
  KVNODE* pDestList;
  char* pszOwner;
  char* pszReportFile;
  char* pszComments;
  char* pszBeforeJob;
  char* pszAfterJob;
  uint16_t usBeforeJobWait;
  uint16_t usJobMethod;
  uint16_t OnConflictMethod;
  uint16_t usAlertFlags;
  KVSCHED Schedule;
  KVOFINFO OpenFileInfo;
  KVFAXINFO FaxInfo;
  KVQJDTEX* pKVQJDTEx;
  KVEMAILINFO EmailInfo;
  KVPRINTQINFO PrintQInfo;
  KVAPINFO APInfo;
  uint32_t fOptions;
  char* pszHost;
  uint32_t nFilterItems;  // as sent
  void* pvFilterList;     // never sent: always null
  char* pszUserDomain;    // never sent: always null
  char* pszUserPW;        // never sent: always null
  void* pvAlertData;      // never sent: always null
  uint16_t usPreExitCode;
  uint8_t cHostType;      // as sent
  uint8_t cPadding;       // as sent
  char* pszEncryptKey;    // never sent: always null
};

// The first record of every script, as received (host order).
struct NWAG_COMMON_INFO {
  uint32_t jobType;
  uint32_t sessionNumber;
  uint32_t currNodeNumber;
  uint32_t currDeviceNumber;
  uint32_t apFlag;
  uint32_t mode;
  uint32_t vh;          // presence words
  uint32_t sh;
  uint32_t ap_filter;
  uint32_t target;
  uint32_t pConfig;
  uint32_t pQJobBuf;
};

// The tape's volume and session headers as the job keeps them: byte blocks in
// the tape layouts with their integers in host order after receipt. The volume
// header keeps the record's layout; the session header is the aligned
// in-memory layout of the tape records (516 bytes). Field access by offset
// belongs to the tape library, which sits above this one.
constexpr unsigned VOLUME_HEADER_SIZE = 520;
constexpr unsigned SESSION_HEADER_SIZE = 516;
constexpr unsigned VH_SEQUENCE_OFFSET = 19;    // tape sequence byte
constexpr unsigned VH_RANDOMID_OFFSET = 30;    // 16-bit tape id
constexpr unsigned VH_VOLUMENAME_OFFSET = 46;  // 24-byte tape name
struct JOB_VOLUME_HEADER {
  alignas(4) uint8_t bytes[VOLUME_HEADER_SIZE];
};
struct JOB_SESSION_HEADER {
  alignas(4) uint8_t bytes[SESSION_HEADER_SIZE];
};
