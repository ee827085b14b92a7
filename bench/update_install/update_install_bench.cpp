// How fast, and in how much memory, the updater verifies and unpacks a
// signed release: a zip archive of about 64 MiB (incompressible program
// files stored, text files compressed), its SHA-256 digest and its
// RSASSA-PKCS1-v1_5 signature by a 2048-bit test key. The updater's way
// (the artifact read into memory, as a download leaves it; digest and
// signature checked; unpacked) runs in a child process; the reference is
// `openssl dgst -sha256 -verify` followed by `unzip -q` on the same file,
// also as children, in the same run and alternating with it. Wall time and
// the peak resident memory of each child are taken from wait4.
//
//   bench_update_install [--mib=N] [--runs=N]   (defaults 64 and 3)
//
// Last line: "update_install: <a> MiB artifact, updater <t> s vs
// openssl+unzip <r> s (ratio <x>), peak <p> MiB (bound <b> MiB); goal ratio
// <= 1 and peak <= bound: met|NOT met".

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "testing/test_support/test_support.hpp"
#include "update/selfupdate/install.hpp"

namespace {

namespace fs = std::filesystem;
using lumora::testing::test_support::ReadFile;
using lumora::testing::test_support::TempDir;
using lumora::testing::test_support::WriteFile;

constexpr double kMiB = 1024.0 * 1024.0;

struct Measure {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
};

// Runs `body` in a child process; its exit status 0 is success.
template <typename Body>
Measure InChild(Body body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {.seconds = took.count(),
          .peakMiB = static_cast<double>(usage.ru_maxrss) * 1024.0 / kMiB,
          .ok = WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

std::string RandomBytes(std::mt19937_64& random, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Text made of a few hundred words.
std::string Text(std::mt19937_64& random, std::size_t n) {
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i)
    words.push_back(fmt::format("w{:x}{}", random() % 100000, "abcdefgh" + (i % 8)));
  std::string out;
  out.reserve(n + 32);
  while (out.size() < n) {
    out += words[random() % words.size()];
    out += (random() % 12 == 0) ? '\n' : ' ';
  }
  out.resize(n);
  return out;
}

bool MakeArchive(const fs::path& file, std::size_t mib) {
  std::mt19937_64 random(42);
  // Seven eighths of the archive are stored program files, the rest comes
  // from text that deflates to about a fifth of its size.
  const std::size_t binary = mib * 1024 * 1024 / 8 * 7;
  const std::size_t text = (mib * 1024 * 1024 - binary) * 5;
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back("runtime", RandomBytes(random, binary / 2));
  entries.emplace_back("lib/libone.so", RandomBytes(random, binary / 4));
  entries.emplace_back("lib/libtwo.so", RandomBytes(random, binary - binary / 2 - binary / 4));
  entries.emplace_back("share/notes.txt", Text(random, text / 2));
  entries.emplace_back("share/more/licences.txt", Text(random, text - text / 2));
  int err = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (archive == nullptr) return false;
  for (const auto& [name, data] : entries) {
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) return false;
    const bool stored = !name.ends_with(".txt");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, stored ? 0 : 6);
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>((S_IFREG | 0755) << 16));
  }
  return zip_close(archive) == 0;
}

struct Signed {
  std::string publicPem;
  std::string digest;     // raw SHA-256
  std::string signature;  // raw RSASSA-PKCS1-v1_5 over SHA-256
};

bool Sign(const fs::path& file, const fs::path& pem, const fs::path& sig, Signed& out) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return false;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* text = nullptr;
  const long len = BIO_get_mem_data(bio, &text);
  out.publicPem.assign(text, static_cast<std::size_t>(len));
  BIO_free(bio);
  const std::string data = ReadFile(file);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int mdLen = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &mdLen, EVP_sha256(), nullptr);
  out.digest.assign(reinterpret_cast<const char*>(md.data()), mdLen);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t sigLen = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &sigLen, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  out.signature.assign(sigLen, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.signature.data()), &sigLen,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  out.signature.resize(sigLen);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  WriteFile(pem, out.publicPem);
  WriteFile(sig, out.signature);
  return true;
}

double Median(std::vector<double> v) { return lumora::bench::Percentile(std::move(v), 0.5); }

}  // namespace

// The updater's side, in a process of its own (a fresh address space, so
// that its peak memory is its own): the artifact read into memory in
// 64 KiB pieces as a download appends them to a buffer of its announced
// size, its digest and signature checked, and unpacked.
int VerifyAndUnpack(const fs::path& artifact, const fs::path& pem, const fs::path& sig,
                    const fs::path& digest, const fs::path& out) {
  std::string data;
  data.reserve(fs::file_size(artifact));
  {
    std::FILE* in = std::fopen(artifact.c_str(), "rb");
    if (in == nullptr) return 5;
    std::array<char, 64 * 1024> chunk{};
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0;)
      data.append(chunk.data(), n);
    std::fclose(in);
  }
  if (!lumora::update::selfupdate::verifySha(data, ReadFile(digest))) return 2;
  if (!lumora::update::selfupdate::verifySignature(ReadFile(pem), data, ReadFile(sig))) return 3;
  return lumora::update::selfupdate::Unzip(data, out) ? 0 : 4;
}

int main(int argc, char** argv) {
  if (argc == 7 && std::string_view(argv[1]) == "--verify-and-unpack")
    return VerifyAndUnpack(argv[2], argv[3], argv[4], argv[5], argv[6]);
  const long mib = std::max(1L, lumora::bench::Option(argc, argv, "mib", 64));
  const long runs = std::max(1L, lumora::bench::Option(argc, argv, "runs", 3));
  TempDir dir("lumora-bench-update-");
  const fs::path artifact = dir.path() / "release.zip";
  const fs::path pem = dir.path() / "public.pem";
  const fs::path sig = dir.path() / "release.sig";
  Signed release;
  if (!MakeArchive(artifact, static_cast<std::size_t>(mib)) || !Sign(artifact, pem, sig, release)) {
    std::puts("update_install: could not make the release");
    return 1;
  }
  const double artifactMiB = static_cast<double>(fs::file_size(artifact)) / kMiB;

  const std::string reference = fmt::format(
      "openssl dgst -sha256 -verify '{}' -signature '{}' '{}' >/dev/null && unzip -q -o '{}' -d '{}'",
      pem.string(), sig.string(), artifact.string(), artifact.string(), (dir.path() / "ref").string());
  const fs::path digest = dir.path() / "release.sha256";
  WriteFile(digest, release.digest);
  const fs::path ours = dir.path() / "ours";
  std::vector<double> times, theirs, peaks, theirPeaks;
  for (long run = 0; run < runs; ++run) {
    fs::remove_all(ours);
    fs::remove_all(dir.path() / "ref");
    const Measure mine = InChild([&] {
      ::execl("/proc/self/exe", "bench_update_install", "--verify-and-unpack", artifact.c_str(), pem.c_str(),
              sig.c_str(), digest.c_str(), ours.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    const Measure ref = InChild([&] {
      ::execl("/bin/sh", "sh", "-c", reference.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    if (!mine.ok || !ref.ok) {
      std::printf("update_install: a run failed (updater %s, reference %s)\n", mine.ok ? "ok" : "failed",
                  ref.ok ? "ok" : "failed");
      return 1;
    }
    times.push_back(mine.seconds);
    theirs.push_back(ref.seconds);
    peaks.push_back(mine.peakMiB);
    theirPeaks.push_back(ref.peakMiB);
    std::printf("run %ld: updater %.3f s, %.1f MiB peak; openssl+unzip %.3f s, %.1f MiB peak\n", run + 1,
                mine.seconds, mine.peakMiB, ref.seconds, ref.peakMiB);
  }
  const double t = Median(times), r = Median(theirs);
  const double peak = *std::max_element(peaks.begin(), peaks.end());
  const double bound = artifactMiB + 32;
  const double ratio = t / r;
  std::printf(
      "update_install: %.1f MiB artifact, updater %.3f s vs openssl+unzip %.3f s (ratio %.2f), peak %.1f MiB "
      "(bound %.1f MiB, reference %.1f MiB); goal ratio <= 1 and peak <= bound: %s\n",
      artifactMiB, t, r, ratio, peak, bound, *std::max_element(theirPeaks.begin(), theirPeaks.end()),
      ratio <= 1 && peak <= bound ? "met" : "NOT met");
  return 0;
}
