/*
 * Exercises the agent's command channel over a real shared memory segment, with a thread of the
 * test standing in for the device agent and, where needed, another for the server. A command is
 * posted in the segment, the answering thread reads it and replies, and the reply's status decides
 * what the caller gets back. Some statuses make the agent ask the server and post further commands
 * before the first call returns. Cases that end in CMD_ABORT run in a forked child, since that
 * command is posted once per process and would otherwise spoil later tests.
 */
#include <gtest/gtest.h>

#include "tape/tape_read.h"
#include "unit/device/device_fixture.h"

namespace {

using namespace devtest;

using CommandChannel = DeviceTest;

// A command sent without data still arrives with a data part of two blanks.
std::string Blanks() { return "  "; }

TEST_F(CommandChannel, CommandDataAndAnswer) {
  MakeRing(8);
  // The statuses are handed out in order, one per command, while this callback picks the answer's
  // text by command. CMD_BOS gets status 0 and no text.
  Answer({0, 0, CMD_STATUS_ERROR}, [](int cmd, std::string& t) {
    if (cmd == CMD_QFA_LOCATE) t = std::string("\x01\x02\x03\x04", 4);
    if (cmd == CMD_EOS) t = "drive offline";
  });
  unsigned char qfa[8] = {0, 0, 0, 9, 0, 0, 1, 0};
  EXPECT_EQ(DeviceAgentCmdAndData(CMD_QFA_LOCATE, qfa, sizeof qfa), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(qfa), 8), std::string("\x01\x02\x03\x04\0\0\1\0", 8))
      << "the answer's first 4 bytes replace the position's first 4";
  EXPECT_EQ(SendCommandToDeviceAgent(CMD_BOS), 0);
  EXPECT_EQ(SendEOSToDeviceAgent(), CMD_STATUS_ERROR);
  EXPECT_NE(Log().find("local_cmd_and_data() received receipt.(1)-(drive offline)"), std::string::npos);
  // Commands() joins the answering thread first, so the record is complete and no longer being
  // written when it is read.
  auto seen = Commands();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].cmd, CMD_QFA_LOCATE);
  EXPECT_EQ(seen[0].data, std::string("\0\0\0\x09\0\0\1\0", 8));
  EXPECT_EQ(seen[1].cmd, CMD_BOS);
  EXPECT_EQ(seen[1].data, Blanks());
  EXPECT_EQ(seen[2].cmd, CMD_EOS);
}

TEST_F(CommandChannel, RefusedCommandsAreNotPosted) {
  MakeRing(8);
  // One byte over the data area gives -3, while a null pointer with a length, or a negative
  // length, gives -1. No answering thread runs here, so a posted command would remain visible in
  // the semaphore.
  std::string big(kCmdDataSize + 1, 'x');
  EXPECT_EQ(SHMWriteCmdAndData(CMD_OPAQUE_DATA, big.data(), int(big.size())), -3);
  EXPECT_EQ(SHMWriteCmdAndData(CMD_OPAQUE_DATA, nullptr, 2), -1);
  EXPECT_EQ(SHMWriteCmdAndData(CMD_OPAQUE_DATA, "x", -1), -1);
  EXPECT_EQ(Posted(kSemCommandPosted), 0);
  EXPECT_EQ(SHMModuleError, 0);

}

// The once-per-process flag of CMD_ABORT: each case runs in a child process.
TEST_F(CommandChannel, AbortGoesOncePerProcess) {
  MakeRing(8);
  // One status serves one command. The second abort must therefore return 0 without being posted,
  // as nobody would answer it.
  Answer({0});
  // Only the calling thread survives a fork, so the answering thread stays in the parent and
  // serves the child through the shared segment.
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = SendCommandToDeviceAgent(CMD_ABORT) == 0;
    ok = ok && SendCommandToDeviceAgent(CMD_ABORT) == 0 && Posted(kSemCommandPosted) == 0;
    _exit(ok ? 0 : 1);
  }
  EXPECT_EQ(nettest::ChildStatus(pid), 0);
  auto seen = Commands();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cmd, CMD_ABORT);
}

TEST_F(CommandChannel, AbortToAFinishedDeviceAgentIsNotPosted) {
  MakeRing(8);
  // With the finished status set, the abort must succeed at once although no thread is there to
  // answer.
  SetStatus(kDaemonFinished);
  pid_t pid = fork();
  if (pid == 0) _exit(SendCommandToDeviceAgent(CMD_ABORT) == 0 && Posted(kSemCommandPosted) == 0 ? 0 : 1);
  EXPECT_EQ(nettest::ChildStatus(pid), 0);
}

TEST_F(CommandChannel, OpaqueDataAnswers) {
  MakeRing(8);
  std::thread dev([this] {
    int32_t cmd, len;
    char buf[kCmdDataSize];
    // A whole RTN_DATA with status 0, one with status 1, then a short answer.
    seg_.SHMReadCmdAndData(&cmd, buf, &len, sizeof buf);
    seg_.Answer(0);
    seg_.SHMReadCmdAndData(&cmd, buf, &len, sizeof buf);
    seg_.Answer(1, "no room for opaque data");
    seg_.SHMReadCmdAndData(&cmd, buf, &len, sizeof buf);
    // The expected answer is 2052 bytes, as the log text below shows, so 2048 bytes are 4 too few
    // and must fail even though they are all zeros.
    std::string shortAnswer(2048, '\0');
    seg_.SHMWriteData(shortAnswer.data(), int32_t(shortAnswer.size()));
  });
  std::string data(kCmdDataSize, 'o');
  EXPECT_EQ(PAGWriteOpaqueData(data.data(), int(data.size())), 0);
  EXPECT_EQ(PAGWriteOpaqueData("x", 1), -1);
  EXPECT_NE(Log().find("PAGWriteOpaqueData(): failed. (1-no room for opaque data)"), std::string::npos);
  EXPECT_EQ(PAGWriteOpaqueData("x", 1), -1);
  EXPECT_NE(Log().find("data size incorrect.(request:2052, got:2048)"), std::string::npos);
  dev.join();
}

TEST_F(CommandChannel, DeviceAgentThatNeverAnswersAndIsGone) {
  MakeRing(8);
  std::thread gone([this] {
    usleep(100000);
    // Drops the device side's attachment without answering, 100 ms after the start, so that the
    // sender is normally already waiting.
    shmdt(seg_.control());
  });
  EXPECT_EQ(SendCommandToDeviceAgent(CMD_EOJ), -2);
  gone.join();
  EXPECT_NE(Log().find("detached from shared memory"), std::string::npos);
}

TEST_F(CommandChannel, LocateThatNeedsAPurgeFirst) {
  // The server thread below must see the purge request itself. A draining thread on the same
  // socket could take it first.
  MakeRing(8, true, /*drainServer=*/false);
  std::vector<int> cmds;
  std::thread dev([&] {
    int32_t cmd, len;
    char buf[kCmdDataSize];
    seg_.SHMReadCmdAndData(&cmd, buf, &len, sizeof buf);
    cmds.push_back(cmd);
    EXPECT_EQ(std::string(buf, size_t(len)), std::string("\0\0\0\1\0\0\0\2", 8)) << "chunk and offset, MSB first";
    seg_.Answer(CMD_STATUS_FSD_PURGE);  // it can position only after a purge
    // Each command of the purge gets its own answer, including the watch dog passed on in between.
    // The loop ends after CMD_FSD_PURGE.
    do {
      if (seg_.SHMReadCmdAndData(&cmd, buf, &len, sizeof buf) != 0) return;
      cmds.push_back(cmd);
      seg_.Answer(0);
    } while (cmd != CMD_FSD_PURGE);
    // This answer belongs to no new command: the locate is still waiting for its result, and would
    // not return without it.
    seg_.Answer(0, {}, "\x0a\x0b\x0c\x0d");  // then the locate's own answer
  });
  std::thread server([this] {
    auto p = ServerReads();
    EXPECT_EQ(p.h.command, 155);
    // A watch dog packet must not end the wait for the server's reply. It is forwarded to the
    // device agent, and the 155 after it completes the request.
    ServerSends(TLI_WATCH_DOG, 0, "");
    ServerSends(155, 0, "");
  });
  // A restore's positioning, through the tape layer as a job does it.
  setenv("QZ_ENV_DAGENT_SHM_ID", std::to_string(seg_.shmid()).c_str(), 1);
  ASSERT_EQ(ConnectToDeviceAgent(2), 0);
  unsetenv("QZ_ENV_DAGENT_SHM_ID");
  api_LocalBackupMode = 1;
  int r = PAGQFALocate(1, 2);
  EXPECT_EQ(r, 0);
  if (r != 0) {  // free both peers instead of hanging
    seg_.Remove();
    shutdown(peer(), SHUT_RDWR);
  }
  server.join();
  dev.join();
  // The link operations are process-wide, so they are cleared before the next test.
  SetLocalLinkOps(nullptr);
  EXPECT_EQ(cmds, (std::vector<int>{CMD_QFA_LOCATE, CMD_FSD_PURGE_START, CMD_WATCH_DOG, CMD_FSD_PURGE}));
}

TEST_F(CommandChannel, EventFailedAtTheServerAbortsTheDeviceAgent) {
  MakeRing(8, true, false);
  std::vector<int> cmds;
  std::thread dev([&] {
    int32_t cmd, len;
    char buf[kCmdDataSize];
    for (int i = 0; i < 3; ++i) {
      if (seg_.SHMReadCmdAndData(&cmd, buf, &len, sizeof buf) != 0) return;
      cmds.push_back(cmd);
      // Only the end of session reports a tape span. The span start and the abort that follow are
      // accepted with 0.
      seg_.Answer(cmd == CMD_EOS ? CMD_STATUS_TAPE_SPAN : 0);
    }
  });
  std::thread server([this] {
    EXPECT_EQ(ServerReads().h.command, 37);
    ServerSends(160, 0, "");  // the server cancels the span
  });
  dagent_g_span_cancel_flag = 0;
  pid_t pid = fork();  // the abort is posted once per process
  // The server's 160 becomes the return value. The cancel flag is checked inside the child because
  // its change is not visible in the parent's memory.
  if (pid == 0) _exit(SendEOSToDeviceAgent() == 160 && dagent_g_span_cancel_flag == 1 ? 0 : 1);
  EXPECT_EQ(nettest::ChildStatus(pid), 0);
  server.join();
  dev.join();
  EXPECT_EQ(cmds, (std::vector<int>{CMD_EOS, CMD_SPAN_TAPE_START, CMD_ABORT}));
}

TEST(ConnectToDeviceAgent, TakesTheSegmentIdFromTheEnvironment) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{nullptr, -1}, {"", -1}, {"12x", -1}, {"-3", -1}, {"4242", 0}};
  for (auto c : cases) {
    // Cleared for each case so that an id left by an earlier one cannot be mistaken for a result.
    // No segment 4242 has to exist, as connecting only records the id here.
    dagent_g_shmid = -1;
    if (c.value) setenv("QZ_ENV_DAGENT_SHM_ID", c.value, 1);
    else unsetenv("QZ_ENV_DAGENT_SHM_ID");
    EXPECT_EQ(ConnectToDeviceAgent(1), c.want) << (c.value ? c.value : "(unset)");
    int id = -1;
    if (c.want == 0) {
      EXPECT_EQ(PAGGetSHM(&id), 0);
      EXPECT_EQ(id, 4242);
    }
  }
  unsetenv("QZ_ENV_DAGENT_SHM_ID");
  dagent_g_shmid = -1;
  SetLocalLinkOps(nullptr);
}

}  // namespace
