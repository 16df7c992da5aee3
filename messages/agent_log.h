// The agent log: every diagnostic goes through PAGLogMsg, to the log file
// (filtered by the debug mode), to the server (through the forwarding hook) and
// to standard error.
#pragma once
#include <cstdint>
#include <cstdio>

// Message flags (first argument of PAGLogMsg).
constexpr unsigned char LOG_FILE = 0x01;
constexpr unsigned char LOG_SERVER = 0x02;
constexpr unsigned char LOG_SCREEN = 0x04;

// Forwarding hook: (command, buffer, size, buffer2, size2) -> int.
using LogSendHook = int (*)(unsigned char, const void*, uint16_t, const void*, uint16_t);

extern char LogDir[2048];
extern char LogFileName[512];
extern char LogFullPath[2560];
extern FILE* LogFileFd;
extern uint32_t LogFileSize;
extern uint8_t UagDebugMode;
extern char IsToScreen;
extern char noTime;
extern int DebugFd;
extern LogSendHook SendToFrontEnd1;

constexpr int LOG_TEXT_MAX = 8192;

// msgid != 0: the variable arguments are those of catalogue message msgid;
// msgid == 0: the first variable argument is a printf format.
void PAGLogMsg(unsigned char flags, unsigned code, int msgid, ...);

// A helper thread may not write the log or talk to the server itself: it sets
// a divert, and its formatted lines go there instead. The thread that owns the
// log hands them on with PAGLogText (text already formatted, sev as logged).
using LogDivert = void (*)(unsigned char flags, unsigned code, int msgid, int sev, const char* text);
void SetThreadLogDivert(LogDivert divert);
void PAGLogText(unsigned char flags, unsigned code, int msgid, int sev, const char* text);

int AgentLogInit(const char* basedir, const char* logfname, LogSendHook hook);
void CloseLogFile();
void SetLogDebugLevel(int n);
uint8_t GetLogDebugLevel();
int DebugLevel(int mode);
void SetLogToScreen(int yesno);
void SetLogFileSize(uint32_t bytes);
void SetDebugDumpFd(int fd);
int GetDebugDumpFd();
void CloseDebugDumpFd();

const char* KVN_basename(const char* path);
int creat_empty_file(const char* path);
int cpfile(const char* from, const char* to, int oflags, int mode);

char* dmp16byte(unsigned offset, const unsigned char* buffer, int len);
void dmpbyte(unsigned start, const unsigned char* buffer, int length);
void HexDebugLog(const unsigned char* buffer, int len);

// Debug line naming its place in the source: "%4d:%-20s " prefix, flags 0x51.
#define UAG_DEBUG(fmt, ...) \
  PAGLogMsg(0x51, 0, 0, "%4d:%-20s " fmt, __LINE__, KVN_basename(__FILE__) __VA_OPT__(, ) __VA_ARGS__)
