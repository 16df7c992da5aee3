// Message catalogues, severities, the agent's language and its date texts.
#pragma once
#include <cstdint>
#include <ctime>

constexpr int GNLS_MAX_SETS = 34;

extern char locale_name[64];
extern char GNLSPath[2048];
extern int max_index[GNLS_MAX_SETS];
extern char caterrstr[256];
extern char IsSingleByte;

int UagGNLSInitializeSetName(int set, const char* home);
const char* GNLSGetStr(int set, int index);
// True once the catalogue's texts and severities are loaded.
bool GNLSReady();
const char* SGetStr(int number);
int SGetSvr(int number);
int GNLSGetLangType();
int AgentGNLSGetLangType();
void GNLSExit();

char* UAGGNLSGetDateStringTM(const struct tm* tm, int style);
char* UAGGNLSGetTimeStringTM(const struct tm* tm, int style);
char* ReportFileDateTime(uint32_t flag, uint32_t date, uint32_t time, char* out);
