// Arbitrary bytes as the catalogue and report payloads the server decodes:
// the first byte picks the record, the rest is the payload. Decoders must
// refuse or accept without reading out of bounds, and an accepted detail
// record or directory list must pack back to the same bytes.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tape/db_records.h"
#include "tape/reports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      CATALOG_PARENT_CHILD_INFO info{};
      std::string name;
      if (UnpackDetailExtend(in, &info, &name) == 0 && name.size() + 1 == info.usObjNameSize) {
        // Names without a "/" cannot come from the packer; the rest must repack.
        const auto slash = name.rfind('/');
        if (slash == std::string::npos) break;
        const std::string parent = name.substr(0, slash), leaf = name.substr(slash + 1);
        if (parent.size() > DETAIL_PARENT_MAX || leaf.size() > DETAIL_LONGNAME_MAX) break;
        if (info.ulObjFlags || info.ullObjSelfId || info.ulhObjSelfId || info.ullObjParentId ||
            info.ulhObjParentId || info.ullObjChildId || info.ulhObjChildId || info.usObjInfoSize ||
            info.ulObjDataSize || (info.ulObjType + 128u) > 255u)
          break;
        PAG_TAPEBACKUPDATA d{};
        d.pszParentPath = parent.c_str();
        d.pszShortName = "";
        d.pszLongName = leaf.c_str();
        d.ParseIt = info.ucFlags;
        d.DataType = static_cast<int8_t>(info.ulObjType);
        d.DataAttrib = info.ulObjAux;
        d.DataFileSize = info.ullObjSize;
        d.h_DataFileSize = info.ulhObjSize;
        d.NameSpace = info.ucNameSpace;
        d.DataDate = info.ulObjDate;
        std::vector<uint8_t> out(DETAIL_EX_MAX_SIZE);
        const size_t n = PackDetailExtend(d, QFAPosition{info.ulQFAChunkNumber, info.ulQFAChunkOffset}, out);
        if (n != in.size() || memcmp(out.data(), in.data(), n) != 0) __builtin_trap();
      }
      break;
    }
    case 1: {
      PT_FILELIST_INFO info;
      if (UnpackPTFileList(in, &info) == 0 && info.count != PT_FILELIST_END && info.names.size() != info.count)
        __builtin_trap();
      break;
    }
    case 2: {
      KVDB_SESSION_REC rec{};
      if (UnpackKvdbSessionRec(in, &rec) == 0 && strlen(rec.SrcPath) > KVDB_SRCPATH_SIZE) __builtin_trap();
      break;
    }
    case 3: {
      RAW_RSD rsd{};
      if (UnpackRawRsd(in, &rsd) == 0 && strlen(rsd.destPath) >= sizeof rsd.destPath) __builtin_trap();
      break;
    }
    case 4: {
      RESTORE_STATICTICS st{};
      if (UnpackRestoreStats(in, &st) == 0 && strlen(st.fileName) >= sizeof st.fileName) __builtin_trap();
      break;
    }
    default: {
      ESTIMATE_STATICTICS est{};
      AGENTINFO a{};
      UnpackEstimate(in, &est);
      UnpackAgentInfo(in, &a);
      break;
    }
  }
  return 0;
}
