// The session calls against a scripted server on a socket pair: opening the
// tape session, the session header, closing, the end of the job, the cancel
// watch, and the small requests.
#include "tape/session_api.h"

#include <fcntl.h>

#include <csignal>

#include "common/result.h"
#include "writer_fixture.h"

namespace {

using nettest::Packet;
using tapetest::SessionTest;

// Packs a value as four bytes, high byte first, the form of the words in these payloads: 70000 =
// 0x00011170 gives 00 01 11 70. The string keeps its null bytes, so payloads compare by full
// length.
std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  dz::put_be32(s.data(), v);
  return s;
}

// ---- Opening the tape session ----------------------------------------------------------------

TEST_F(SessionTest, InitTapeOpensOrEndsTheSession) {
  // One scripted answer: command and status go into the packet header, and the word is the
  // payload.
  struct Reply {
    uint8_t cmd;
    uint16_t status;
    uint32_t word;
  };
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // to BEGIN_SESSION, RESUME_DAEMON, GET_FREE_BUFFER
    int result;
    std::vector<uint8_t> sent;  // commands the agent sent, in order
    int message;
  };
  // Command 33 is sent after a failure only if the begin had succeeded, so a refused begin stops
  // at 31. The last case answers with word 1 just like the one that starts; only its status of 100
  // differs, so the status has to be looked at before the buffer count.
  const Case cases[] = {
      {"starts", {{4, 0, 0}, {4, 0, 0}, {4, 0, 1}}, 0, {31, 32, 34}, 0},
      {"no free buffers", {{4, 0, 0}, {4, 0, 0}, {4, 0, 0}}, 1, {31, 32, 34, 33}, 300129},
      {"begin refused", {{4, 0, 7}}, 1, {31}, 300127},
      {"resume refused", {{4, 0, 0}, {4, 0, 5}}, 1, {31, 32, 33}, 300128},
      // An abort in place of the buffer count: the session must not start.
      {"aborted at the buffer count", {{4, 0, 0}, {4, 0, 0}, {4, 100, 1}}, 1, {31, 32, 34, 33}, 300127},
  };
  stats_.estimateKBytes = 11;
  stats_.filesFromTarget = 66;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    // The log and the abort state would otherwise carry over from one case to the next.
    job.abortjob = 0;
    // All answers wait on the socket before the call, since PAGInitTape runs its whole exchange in
    // this thread.
    for (const Reply& r : c.replies) ServerSends(r.cmd, r.status, Be32(r.word));
    EXPECT_EQ(PAGInitTape(), c.result);
    std::vector<uint8_t> sent;
    for (size_t i = 0; i < c.sent.size(); ++i) {
      Packet p = ServerReads();
      sent.push_back(p.h.command);
      if (p.h.command == TLI_TP_BEGIN_SESSION) {
        EXPECT_EQ(p.payload, Be32(1));
      }
      if (p.h.command == TLI_TP_RESUME_DAEMON) {
        // The 24 bytes begin with the estimate and end with the file count; 11 and 66 show which
        // statistics fill those two places.
        EXPECT_EQ(p.payload.size(), 24u);
        EXPECT_EQ(p.payload.substr(0, 4), Be32(11));
        EXPECT_EQ(p.payload.substr(20, 4), Be32(66));
      }
    }
    EXPECT_EQ(sent, c.sent);
    // The loop reads just as many packets as are expected, so a surplus command would only be
    // noticed here.
    EXPECT_TRUE(ServerHasNothing());
    // Of the three messages just the expected one may appear, and with message 0 none of them.
    for (int id : {300127, 300128, 300129}) EXPECT_EQ(Logged(id), id == c.message) << id;
  }
}

TEST_F(SessionTest, StartCallsReturnTheAnswerWordOrTheFailure) {
  ServerSends(TLI_REQ_OK, 0, Be32(UAG_END_SESS));
  EXPECT_EQ(PAGClientGetFreeBuffers(), UAG_END_SESS) << "162 is an answer like any other";
  ServerSends(TLI_REQ_OK, 0, Be32(3));
  EXPECT_EQ(PAGClientStartSession(0), 3);
  close(sv_[1]);
  sv_[1] = -1;
  EXPECT_EQ(PAGClientResumeJob(), 100) << "the send or the receive fails";
}

// ---- Session header ---------------------------------------------------------------------------

SESSION_HEADER SampleHeader() {
  // Multi-byte numbers here have unequal bytes, such as 0x0102, so a swapped byte order shows up
  // in the comparisons.
  SESSION_HEADER sh{};
  sh.signature = SESSION_HEADER_SIGNATURE;
  // The bytes behind the terminator tell a string copy from a raw copy of the field: "junk" must
  // not reach the packed header.
  memcpy(sh.rootDirectory, "/home\0junk", 10);
  CopyRecordString(sh.ownerName, "node1");
  CopyRecordString(sh.password, "pw");
  CopyRecordString(sh.description, "nightly");
  sh.sessionType = SESSION_TYPE_FS;
  sh.sessionMethod = 10;
  sh.sessionFlags = 0x86;
  sh.sessionFlags1 = 0x04;
  sh.compressionType = 2;
  sh.compressionLevel = 1;
  sh.tapeNumber = 0x0102;
  sh.startTime = 0x11223344;
  sh.sessionNum_1_to_255 = 9;
  sh.iswsbackup = 3;
  CopyRecordString(sh.wsAddress, "10.0.0.1");
  sh.lastSession = 1;
  sh.parTotal = 0x0304;
  sh.parSkip = 0x0506;
  sh.protocol = 7;
  // Fields that never travel.
  sh.BackupDate = 0xAAAA;
  sh.IndexFile[0] = 1;
  sh.encryptKey[0] = 0x55;
  sh.platform = 44;
  sh.EncryptionType = 3;
  sh.session_GUID[5] = 9;
  sh.reserved0[0] = 8;
  return sh;
}

TEST_F(SessionTest, CopySessionHeaderCopiesOnlyWhatTravels) {
  const SESSION_HEADER sh = SampleHeader();
  unsigned char packed[512] = {};
  // Mode 0 takes the structure in memory and packs it into 512 bytes.
  ASSERT_EQ(CopySessionHeader(0, packed, &sh), 0);

  SESSION_HEADER back{};
  ASSERT_EQ(UnpackSessionHeader(packed, &back), 0);
  EXPECT_EQ(back.signature, SESSION_HEADER_SIGNATURE);
  EXPECT_EQ(std::string(back.rootDirectory, 10), std::string("/home\0\0\0\0\0", 10)) << "copied as a string";
  EXPECT_STREQ(back.ownerName, "node1");
  EXPECT_STREQ(back.password, "pw");
  EXPECT_STREQ(back.description, "nightly");
  EXPECT_EQ(back.sessionType, SESSION_TYPE_FS);
  EXPECT_EQ(back.sessionFlags, 0x86);
  EXPECT_EQ(back.tapeNumber, 0x0102);
  EXPECT_EQ(back.startTime, 0x11223344u);
  // Byte order differs within the header: startTime is stored high byte first at offset 334, while
  // parTotal and parSkip below are read low byte first.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(packed) + 334, 4), "\x11\x22\x33\x44");
  EXPECT_STREQ(back.wsAddress, "10.0.0.1");
  EXPECT_EQ(back.parTotal, 0x0304);
  EXPECT_EQ(back.parSkip, 0x0506);
  EXPECT_EQ(back.protocol, 7);
  EXPECT_EQ(back.BackupDate, 0);
  EXPECT_EQ(back.IndexFile[0], 0);
  EXPECT_EQ(back.encryptKey[0], 0);
  EXPECT_EQ(back.platform, 0);
  EXPECT_EQ(back.EncryptionType, 0);
  EXPECT_EQ(back.session_GUID[5], 0);
  EXPECT_EQ(back.reserved0[0], 0);

  // Mode 1 reads a packed source: a header as the server or the tape has it.
  unsigned char full[512] = {};
  ASSERT_EQ(PackSessionHeader(sh, full), 0);
  unsigned char again[512] = {};
  ASSERT_EQ(CopySessionHeader(1, again, full), 0);
  // Both modes have to give the same bytes, so a packed source loses the same fields as a
  // structure does.
  EXPECT_EQ(memcmp(again, packed, 512), 0);
  EXPECT_EQ(dz::get_le16(again + sh_layout::parTotal.offset), 0x0304);
  EXPECT_EQ(dz::get_le16(again + sh_layout::parSkip.offset), 0x0506);

  // An unknown mode and a null destination are refused with -1.
  EXPECT_EQ(CopySessionHeader(2, again, full), -1);
  EXPECT_EQ(CopySessionHeader(0, nullptr, &sh), -1);
}

// Records what reaches the device layer: the commands in order and the bytes written to its ring.
struct DeviceLog {
  std::vector<int> commands;
  std::string ring;
};
// This is global because the functions in kDevice capture nothing and could not reach a local
// object. It keeps its contents until a test resets it.
DeviceLog g_dev;
// This device layer accepts everything: commands and ring data are noted in g_dev and answered
// with 0.
const LocalLinkOps kDevice{
    [] { return 1; },
    [](int command, void*, int) {
      g_dev.commands.push_back(command);
      return 0;
    },
    [](const void* data, size_t n) {
      g_dev.ring.append(static_cast<const char*>(data), n);
      return 0;
    },
};

TEST_F(SessionTest, SessionHeaderOnTheWireAndThroughTheDeviceAgent) {
  const SESSION_HEADER sh = SampleHeader();
  ASSERT_EQ(PAGWriteSessionHeader(0, &sh), 0);
  Packet p = ServerReads();
  EXPECT_EQ(p.h.command, TLI_BOS);
  EXPECT_EQ(p.h.device, TLI_DEV_DATA);
  ASSERT_EQ(p.payload.size(), 512u);
  // The sample has platform 44, but on the remote path the field goes out as zero.
  EXPECT_EQ(dz::get_le16(p.payload.data() + sh_layout::platform.offset), 0);
  EXPECT_EQ(uint8_t(p.payload[sh_layout::sessionFlags1.offset]), 0x04) << "no local bits";
  EXPECT_EQ(uint8_t(p.payload[sh_layout::sessionFlags.offset]), 0x86);

  // Local mode without a device layer refuses; with one the header goes to its ring.
  SetPAGLocalBackupMode();
  // No device layer is registered yet. The call must fail before anything is sent, or the server
  // would catalogue a header that never reached the ring.
  EXPECT_EQ(PAGWriteSessionHeader(0, &sh), -1);
  EXPECT_TRUE(ServerHasNothing());
  g_dev = DeviceLog{};
  SetLocalLinkOps(&kDevice);
  ASSERT_EQ(PAGWriteSessionHeader(0, &sh), 0);
  ASSERT_EQ(g_dev.ring.size(), 512u);
  EXPECT_EQ(dz::get_le16(g_dev.ring.data() + sh_layout::platform.offset), SH_PLATFORM_LOCAL);
  // Local mode adds the bits 0x30 to the caller's 0x04, giving 0x34, and leaves sessionFlags as it
  // was.
  EXPECT_EQ(uint8_t(g_dev.ring[sh_layout::sessionFlags1.offset]), 0x34);
  EXPECT_EQ(uint8_t(g_dev.ring[sh_layout::sessionFlags.offset]), 0x86);
  EXPECT_EQ(g_dev.commands, std::vector<int>{DAGENT_CMD_BOS});
  EXPECT_EQ(ServerReads().payload, g_dev.ring) << "the server catalogues the same header";

  // The end of a local job also tells the device agent.
  ServerSends(TLI_ACK_EOJ, 0, "");
  EXPECT_EQ(PAGSendEOJ(), 0);
  EXPECT_EQ(ServerReads().h.command, TLI_EOJ);
  EXPECT_EQ(g_dev.commands, (std::vector<int>{DAGENT_CMD_BOS, 5}));
}

TEST_F(SessionTest, SessionTrailerIsAFileHeaderOfTildes) {
  api_TapeFormat = TAPE_FORMAT_RAW;
  ASSERT_EQ(PAGWriteSessionTrailer(), 0);
  Packet p = ServerReads();
  EXPECT_EQ(p.h.command, TLI_BOF);
  EXPECT_EQ(p.h.device, TLI_DEV_DUMMY);
  // The trailer has no command of its own: it travels as TLI_BOF, and its 348 bytes are all '~'.
  EXPECT_EQ(p.payload, std::string(348, '~'));
}

// ---- Closing and ending --------------------------------------------------------------------------

TEST_F(SessionTest, CloseTapeStoresTheServersCounts) {
  stats_.sessionNumber = 4;
  // The answer holds three words: the result, the kilobytes written to tape and the kilobytes read
  // from it.
  ServerSends(TLI_REQ_OK, 0, Be32(0) + Be32(1500) + Be32(20));
  EXPECT_EQ(PAGCloseTape("/data/src", 0xA1B2C3D4), 0);
  Packet p = ServerReads();
  EXPECT_EQ(p.h.command, TLI_CLOSE_TAPE);
  // The path is sent with its terminator, and the second argument follows directly, high byte
  // first.
  EXPECT_EQ(p.payload, std::string("/data/src\0", 10) + "\xA1\xB2\xC3\xD4");
  EXPECT_EQ(stats_.kBytesToTape, 1500u);
  EXPECT_EQ(stats_.kBytesFromTape, 20u);
  EXPECT_EQ(stats_.sessionNumber, 5u);

  ServerSends(TLI_REQ_OK, 0, Be32(9) + Be32(1) + Be32(2));
  EXPECT_EQ(PAGCloseTape("/", 0), 9) << "the answer's result word";
  // This takes the second close request off the socket; otherwise the next read would return it in
  // place of the end of the session.
  ServerReads();

  ASSERT_EQ(PAGClientEndSession(), 0);
  p = ServerReads();
  EXPECT_EQ(p.h.command, TLI_TP_END_SESSION);
  EXPECT_EQ(p.payload, "");

  close(sv_[1]);
  sv_[1] = -1;
  EXPECT_NE(PAGCloseTape("/", 0), 0) << "a server that is gone";
  // Three closes have been called but the number rose only from 4 to 6, so not every call moves it
  // on.
  EXPECT_EQ(stats_.sessionNumber, 6u);
}

TEST_F(SessionTest, EndOfJobWaitsThroughAnAbortForItsAcknowledgement) {
  job.nsessions = 2;
  job.ntargets = 3;
  job.nsuspended = 4;
  job.tp_status = -1;
  job.currentSequenceNumber = 77;
  // The abort is queued ahead of the acknowledgement, so PAGSendEOJ has to note it and read on
  // instead of taking the first packet as its answer.
  ServerSends(TLI_KVN_ABORT, 0, "");
  ServerSends(TLI_ACK_EOJ, 0, "");
  EXPECT_EQ(PAGSendEOJ(), 0);
  Packet p = ServerReads();
  EXPECT_EQ(p.h.command, TLI_EOJ);
  // Five words travel in this order: sessions, targets, suspended, tape status and sequence
  // number. The status of -1 becomes 0xFFFFFFFF.
  EXPECT_EQ(p.payload, Be32(2) + Be32(3) + Be32(4) + Be32(0xFFFFFFFF) + Be32(77));
  EXPECT_EQ(job.abortjob, -1) << "the abort on the way is noted";

  ServerSends(TLI_ACK_EOJ, 0, "");
  EXPECT_EQ(PAGAgentAbort(), 0);
  p = ServerReads();
  EXPECT_EQ(p.h.command, TLI_KVN_ABORT);
  // An abort is as long as the end-of-job packet, 20 bytes, but carries zeros even though job
  // still holds its counts.
  EXPECT_EQ(p.payload, std::string(20, '\0'));

  // No acknowledgement: the server closes.
  close(sv_[1]);
  sv_[1] = -1;
  EXPECT_NE(PAGSendEOJ(), 0);
}

// ---- Cancel watch -------------------------------------------------------------------------------

TEST_F(SessionTest, WatchAbortPicksUpTheServersAbort) {
  // The result is at the same time the value expected in job.abortjob afterwards: 0 for running, 1
  // for a local cancel and -1 for an abort by the server.
  struct Case {
    const char* name;
    int abortjob;
    bool async;
    bool pending;  // a KVN_ABORT waits on the socket
    int result;
    bool consumed;
  };
  // With a cancel already noted, or with asynchronous detection on, the call returns without
  // reading the socket, and a waiting abort stays there.
  const Case cases[] = {
      {"quiet", 0, false, false, 0, false},
      {"server abort", 0, false, true, -1, true},
      {"cancelled by signal", 1, false, true, 1, false},
      {"asynchronous detection", 0, true, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    job.abortjob = c.abortjob;
    if (c.async) UagFlagSet(AsyncAbortFlag);
    if (c.pending) ServerSends(TLI_KVN_ABORT, 0, "");
    EXPECT_EQ(PAGWatchAbort(), c.result);
    EXPECT_EQ(job.abortjob, c.result);
    EXPECT_EQ(Logged(300024), c.consumed);
    // What was not read stays for the receive that expects it.
    if (c.pending && !c.consumed) {
      // Reading the packet that was left also empties the socket, so the next case does not find
      // it.
      TLI_HEADER h{};
      ASSERT_EQ(rec_cmd2(&h), 0);
      EXPECT_EQ(h.command, TLI_KVN_ABORT);
    }
    UagFlagClear(AsyncAbortFlag);
  }

  // Anything other than an abort, or a server that is gone: -1.
  job.abortjob = 0;
  ServerSends(TLI_REQ_OK, 0, "");
  EXPECT_EQ(PAGWatchAbort(), -1);
  close(sv_[1]);
  sv_[1] = -1;
  EXPECT_EQ(PAGWatchAbort(), -1);
}

TEST_F(SessionTest, JobCancelledByTaskOnlyForTheServersAbort) {
  // Any non-zero state means cancelled, but only -1 came from the server; a local cancel, 1, must
  // answer 0.
  for (auto [state, expected] : {std::pair{0, 0}, {1, 0}, {-1, 1}}) {
    job.abortjob = state;
    EXPECT_EQ(IsJobCancelledByTask(), expected) << state;
  }
}

// ---- Small requests -------------------------------------------------------------------------------

TEST_F(SessionTest, SmallRequests) {
  // 70000 does not fit in 16 bits, so a length cut to a short would show in the payload.
  ASSERT_EQ(PAGPadTape(70000), 0);
  // PAGIncXferSize has no command of its own either: it sends the same dummy write as PAGPadTape,
  // with its own size.
  ASSERT_EQ(PAGIncXferSize(16384), 0);
  PAGWatchDog(0);
  for (auto [cmd, payload] : {std::pair{TLI_TP_TAPE_DUMMY_WRITE, Be32(70000)},
                              {TLI_TP_TAPE_DUMMY_WRITE, Be32(16384)},
                              {TLI_WATCH_DOG, std::string()}}) {
    Packet p = ServerReads();
    EXPECT_EQ(p.h.command, cmd);
    EXPECT_EQ(p.payload, payload);
  }

  // Names are cut to fit their fields, each keeping its terminator.
  int count = -1;
  ServerSends(TLI_REQ_OK, 0, Be32(0) + Be32(3));
  ASSERT_EQ(PAGGetPermanentTape("a-set-name-longer-than-16", "host", "VOL1", &count), 0);
  EXPECT_EQ(count, 3);
  Packet p = ServerReads();
  EXPECT_EQ(p.h.command, TLI_GET_PERMANENT_TAPE);
  // The three names take 16 + 64 + 64 = 144 bytes and start at offsets 0, 16 and 80. The set name
  // is cut to 15 characters plus its terminator.
  ASSERT_EQ(p.payload.size(), 144u);
  EXPECT_EQ(p.payload.substr(0, 16), std::string("a-set-name-long\0", 16));
  EXPECT_EQ(p.payload.substr(16, 5), std::string("host\0", 5));
  EXPECT_EQ(p.payload.substr(80, 5), std::string("VOL1\0", 5));
  ServerSends(TLI_REQ_OK, 0, Be32(12) + Be32(3));
  count = -1;
  EXPECT_EQ(PAGGetPermanentTape("s", "h", "v", &count), 12);
  // With a non-zero result word the count is left alone, although the answer did carry a 3.
  EXPECT_EQ(count, -1);
  ServerReads();
}

// ---- Set-up and accessors ----------------------------------------------------------------------

TEST_F(SessionTest, AccessorsKeepTheSessionOptions) {
  SetEncryptVar("key1");
  EXPECT_EQ(api_CRYPTFlag, 1);
  EXPECT_STREQ(api_encryptpasswd, "key1");
  SetEncryptVar("");
  EXPECT_EQ(api_CRYPTFlag, 0);
  EXPECT_STREQ(api_encryptpasswd, "key1") << "turning encipherment off keeps the password";
  SetEncryptVar(std::string(300, 'k').c_str());
  // A password of 300 characters is cut to 255, which leaves a byte for the terminator.
  EXPECT_EQ(strlen(api_encryptpasswd), 255u);

  SetKvnOpenVer(6, 6, '1', 300);
  EXPECT_EQ(api_YesSeverity, 1);
  EXPECT_EQ(api_revision, '1');

  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  // The addresses are only computed with, never read. With pages of 4096 bytes, 1 rises to 4096,
  // 4096 stays, 4097 rises to 8192 and 12287 to 12288.
  for (uintptr_t at : {uintptr_t(1), uintptr_t(page), uintptr_t(page + 1), uintptr_t(3 * page - 1)}) {
    auto aligned = reinterpret_cast<uintptr_t>(AlignBufferWithSystemPageSize(reinterpret_cast<void*>(at)));
    EXPECT_EQ(aligned % page, 0u) << at;
    EXPECT_GE(aligned, at);
    EXPECT_LT(aligned - at, uintptr_t(page));
  }
  EXPECT_EQ(AlignBufferWithSystemPageSize(nullptr), nullptr);
}

TEST_F(SessionTest, EnvSetupRegistersTheJobAndHandlesABrokenPipe) {
  PAGEnvSetup(tcpfd2, 32768, "/opt/home");
  EXPECT_EQ(GetCommFd(), tcpfd2);
  EXPECT_EQ(GetShareMemorySlotSize(), 32768);
  EXPECT_STREQ(api_Homedir, "/opt/home");
  ASSERT_EQ(JobScriptPublishHook, &PAGInitializeAPIPointer);
  STATISTICS_BLOCK other{};
  // Calling through the hook moves api_s to another block, as a job script would. The block is
  // local to this test, and TearDown puts the earlier pointer back.
  JobScriptPublishHook(&other, &job, nullptr, nullptr);
  EXPECT_EQ(api_s, &other);

  // The number is kept because the signal handler sets tcpfd2 to -1, and the check for a closed
  // descriptor below still needs it.
  const int fd = tcpfd2;
  // raise returns only after the handler has run, so its effects can be checked straight away.
  raise(SIGPIPE);
  EXPECT_EQ(api_tcpfd2, -1);
  EXPECT_EQ(tcpfd2, -1) << "later sends fail instead of reaching a reused descriptor";
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket is closed";
  // The handler has already closed this end of the pair, so its number must not be used again.
  sv_[0] = -1;
  EXPECT_NE(PAGClientEndSession(), 0);
  EXPECT_EQ(PAGWatchAbort(), -1);
  // The handler and the hook belong to the whole process. Left in place, a later broken pipe would
  // close whatever socket tcpfd2 then names.
  signal(SIGPIPE, SIG_IGN);
  JobScriptPublishHook = nullptr;
}

}  // namespace
