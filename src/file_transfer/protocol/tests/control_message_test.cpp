#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "file_transfer/protocol/control_message.hpp"

namespace lumora::file_transfer::protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string Written(const ControlMessage& m) { return ordered_json(m).dump(); }

TEST(ControlMessage, OmissionRulesAndMemberOrder) {
  struct Case {
    const char* name;
    ControlMessage message;
    std::string json;
  };
  ControlMessage conflict;
  conflict.Op = kOpUploadConflict;
  conflict.ClientID = "c1";
  conflict.Path = "/home/u";
  conflict.Entry = "a.txt";
  conflict.IncomingSize = 0;
  conflict.ExistingSize = 12;
  conflict.ExistingMtime = 1700000000123;

  ControlMessage accept;
  accept.Op = kOpUploadAccept;
  accept.Transfers.push_back({"c1", 1, "/d", "x.txt", 5, 0, "", "none", false});
  accept.Transfers.push_back({"c2", 2, "/d", "y.txt", 9, 4, "", "override", true});

  ControlMessage reject;
  reject.Op = kOpUploadReject;
  reject.ClientID = "c3";
  reject.Error = ErrorMessage{"", "invalid file name"};

  ControlMessage listing;
  listing.Op = kOpListResultChunk;
  listing.RequestID = "r";
  listing.Path = "/";
  listing.Entries.push_back({"", 0, 0, "", "", "", false});
  listing.ChunkIndex = 0;
  listing.ChunkTotal = 2;

  ControlMessage everything;  // every member set: the written order
  everything.Op = "o";
  everything.RequestID = "i";
  everything.ClientID = "c";
  everything.TransferID = 3;
  everything.Path = "p";
  everything.Entry = "e";
  everything.IncomingSize = 1;
  everything.IncomingMtime = 2;
  everything.ExistingSize = 3;
  everything.ExistingMtime = 4;
  everything.To = "t";
  everything.Cmd = "m";
  everything.Input = "n";
  everything.Action = "skip";
  everything.Message = "g";
  everything.ChunkIndex = 1;
  everything.ChunkTotal = 2;
  everything.Files.push_back({"c", "n", "", 0, 0, "", ""});
  everything.Error = ErrorMessage{"k", "v"};
  everything.ResumeVersion = 2;
  everything.Offset = 7;
  everything.PrefixHash = "h";
  everything.Accept = true;
  everything.VerifiedResume = true;
  everything.MaxChunkBytes = 9;

  const Case cases[] = {
      {"empty", {}, "{}"},
      {"capabilities", CapabilitiesMessage(),
       R"({"op":"capabilities","resumeVersion":2,"verifiedResume":true,"maxChunkBytes":65519})"},
      {"log", LogMessage("file transfer permission denied"),
       R"({"op":"log","message":"file transfer permission denied"})"},
      {"incoming size 0 is written", conflict,
       R"({"op":"upload.conflict","clientId":"c1","path":"/home/u","entry":"a.txt","incomingSize":0,)"
       R"("existingSize":12,"existingMtime":1700000000123})"},
      {"descriptors leave out offset 0 and false", accept,
       R"({"op":"upload.accept","transfers":[{"clientId":"c1","transferId":1,"path":"/d","name":"x.txt",)"
       R"("size":5,"action":"none"},{"clientId":"c2","transferId":2,"path":"/d","name":"y.txt","size":9,)"
       R"("offset":4,"action":"override","verifiedResume":true}]})"},
      {"error with its message only", reject,
       R"({"op":"upload.reject","clientId":"c3","error":{"message":"invalid file name"}})"},
      {"first chunk has no chunkIndex; entries write every member", listing,
       R"({"op":"list.result.chunk","id":"r","path":"/","entries":[{"name":"","size":0,"mtime":0,"mode":"",)"
       R"("owner":"","group":"","isDir":false}],"chunkTotal":2})"},
      {"member order", everything,
       R"({"op":"o","id":"i","clientId":"c","transferId":3,"path":"p","entry":"e","incomingSize":1,)"
       R"("incomingMtime":2,"existingSize":3,"existingMtime":4,"to":"t","cmd":"m","input":"n",)"
       R"("action":"skip","message":"g","chunkIndex":1,"chunkTotal":2,"files":[{"clientId":"c","name":"n"}],)"
       R"("error":{"code":"k","message":"v"},"resumeVersion":2,"offset":7,"prefixHash":"h","accept":true,)"
       R"("verifiedResume":true,"maxChunkBytes":9})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written(c.message), c.json);
  }
}

TEST(ControlMessage, OtherRecordsWriteTheirFixedMembers) {
  EXPECT_EQ(ordered_json(FileHeader{}).dump(), R"({"name":"","size":0})");
  EXPECT_EQ(ordered_json(FileHeader{"a.bin", "docs", 10, "text/plain", "ab", 4}).dump(),
            R"({"name":"a.bin","path":"docs","size":10,"mime":"text/plain","checksum":"ab","offset":4})");
  EXPECT_EQ(ordered_json(CommandMessage{}).dump(), "{}");
  EXPECT_EQ(ordered_json(CommandMessage{"", "open", "", "/tmp", ""}).dump(),
            R"({"cmd":"open","path":"/tmp"})");
  EXPECT_EQ(ordered_json(FileDescriptor{"c", "n", "p", 1, 2, "m", "s"}).dump(),
            R"({"clientId":"c","name":"n","path":"p","size":1,"mtime":2,"mime":"m","checksum":"s"})");
  EXPECT_EQ(Envelope(LogMessage("x")).dump(),
            R"({"type":"file-transfer","message":{"op":"log","message":"x"}})");
}

TEST(ControlMessage, ReadsWhatItWritesAndIgnoresUnknownMembers) {
  const json in =
      json::parse(R"({"op":"upload.request","action":"duplicate","resumeVersion":2,"unknown":[1,2],
      "files":[{"clientId":"a","name":"r.pdf","path":"/docs","size":5,"mtime":-3,"mime":"application/pdf",
                "checksum":"00","extra":true}],
      "transferId":18446744073709551615,"incomingSize":0,"accept":true,"id":null,
      "error":{"message":"m"},"entries":[{"name":"n","isDir":true}]})");
  Result<ControlMessage> m = ParseControlMessage(in);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Op, "upload.request");
  EXPECT_EQ(m->Action, "duplicate");
  EXPECT_EQ(m->ResumeVersion, 2);
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].ClientID, "a");
  EXPECT_EQ(m->Files[0].Path, "/docs");
  EXPECT_EQ(m->Files[0].Size, 5);
  EXPECT_EQ(m->Files[0].Mtime, -3);
  EXPECT_EQ(m->Files[0].Checksum, "00");
  EXPECT_EQ(m->TransferID, 18446744073709551615ULL);
  ASSERT_TRUE(m->IncomingSize);
  EXPECT_EQ(*m->IncomingSize, 0);
  EXPECT_FALSE(m->IncomingMtime);
  EXPECT_TRUE(m->Accept);
  EXPECT_EQ(m->RequestID, "") << "null counts as absent";
  ASSERT_TRUE(m->Error);
  EXPECT_EQ(m->Error->Message, "m");
  ASSERT_EQ(m->Entries.size(), 1u);
  EXPECT_TRUE(m->Entries[0].IsDir);

  Result<ControlMessage> again = ParseControlMessage(json::parse(ordered_json(*m).dump()));
  ASSERT_TRUE(again);
  EXPECT_EQ(ordered_json(*again).dump(), ordered_json(*m).dump());
}

TEST(ControlMessage, WronglyTypedMembersFailTheRecord) {
  const char* cases[] = {
      R"("a string")",
      "[]",
      "42",
      R"({"op":5})",
      R"({"op":"command","cmd":true})",
      R"({"transferId":-1})",
      R"({"transferId":1.5})",
      R"({"transferId":"7"})",
      R"({"incomingSize":"1"})",
      R"({"offset":9223372036854775808})",
      R"({"accept":"true"})",
      R"({"files":{}})",
      R"({"files":[{"name":1}]})",
      R"({"files":["x"]})",
      R"({"error":"boom"})",
      R"({"resumeVersion":2.0})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(ParseControlMessage(json::parse(c)));
  }
}

TEST(ControlMessage, FileHeaderOfAStartFrame) {
  Result<FileHeader> h = ParseFileHeader(std::string_view(R"({"name":"a","size":3,"offset":1,"x":0})"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Name, "a");
  EXPECT_EQ(h->Size, 3);
  EXPECT_EQ(h->Offset, 1);
  EXPECT_FALSE(ParseFileHeader(std::string_view("not json")));
  EXPECT_FALSE(ParseFileHeader(std::string_view(R"({"size":"3"})")));
}

TEST(ClientError, OnlyWholeSafeTextsPass) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"invalid file name", "invalid file name"},
      {"invalid file size", "invalid file size"},
      {"missing file name", "missing file name"},
      {"transfer cancelled", "transfer cancelled"},
      {"no files to download", "no files to download"},
      {"file channel not ready", "file channel not ready"},
      {"unexpected upload start", "unexpected upload start"},
      {"absolute path not allowed", "absolute path not allowed"},
      {"path escapes base directory", "path escapes base directory"},
      {"download failed: transfer cancelled", "file transfer failed"},
      {"Transfer cancelled", "file transfer failed"},
      {"open \"/etc/shadow\": permission denied", "file transfer failed"},
      {"", "file transfer failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fileTransferClientError(Error(c.text)), c.shown);
    EXPECT_EQ(fileTransferClientError(Status(Error(c.text))), c.shown);
  }
  EXPECT_EQ(fileTransferClientError(Ok()), "file transfer failed") << "no error";
}

}  // namespace
}  // namespace lumora::file_transfer::protocol
