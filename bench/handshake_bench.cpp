// The CPU cost of one complete handshake — identification, KEXINIT, the key exchange with the host-key
// signature and its check, NEWKEYS both ways and ext-info — with a client and a server Transport
// wired together in memory, for each key-exchange method and host key. "both" times everything,
// both engines included (read its CPU column); "server" times only the CPU spent in the server's
// calls (creating its engine and consuming what the client sent), which is what a busy daemon pays
// per connection.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ssh/keys/private_key.h"
#include "ssh/transport/transport.h"

using namespace talvex;

namespace {

struct HostKey {
  const char* name;
  const char* algorithm;  // the host-key algorithm negotiated
};

constexpr const char* kKex[] = {"curve25519-sha256", "diffie-hellman-group14-sha256", "diffie-hellman-group16-sha512",
                                "ecdh-sha2-nistp256"};
constexpr HostKey kHostKeys[] = {
    {"ed25519", "ssh-ed25519"},
    {"rsa-3072", "rsa-sha2-512"},
    {"ecdsa-p256", "ecdsa-sha2-nistp256"},
};

ssh::SignerPtr makeKey(std::string_view name) {
  EVP_PKEY* generated = name == "ed25519"  ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                        : name == "rsa-3072" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(3072))
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(generated, EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("generating a host key failed");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  auto signer = ssh::parsePrivateKey(std::string_view(data, static_cast<size_t>(size)));
  if (!signer) throw std::runtime_error(signer.error().message());
  return *signer;
}

// The CPU time of this thread: the server's share is measured in CPU time, like the whole
// handshake's "CPU" column, so other work on the machine does not count.
double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One handshake; returns the time spent in the server's calls, or a negative value on failure.
double handshake(const std::string& kex, const HostKey& hostKey, const ssh::SignerPtr& signer) {
  ssh::TransportConfig clientConfig;
  clientConfig.role = ssh::Role::Client;
  clientConfig.hostKeyCheck = [](const ssh::PublicKey&) -> base::Result<void> { return {}; };
  clientConfig.kexAlgorithms = {kex};
  clientConfig.hostKeyAlgorithms = {hostKey.algorithm};
  auto client = ssh::Transport::create(std::move(clientConfig));

  double serverTime = 0;
  double start = threadCpuSeconds();
  ssh::TransportConfig serverConfig;
  serverConfig.role = ssh::Role::Server;
  serverConfig.hostKeys = {signer};
  serverConfig.kexAlgorithms = {kex};
  auto server = ssh::Transport::create(std::move(serverConfig));
  serverTime += threadCpuSeconds() - start;
  if (!client || !server) return -1;

  ssh::Bytes bytes;
  while (!client->pendingOutput().empty() || !server->pendingOutput().empty()) {
    bytes.assign(client->pendingOutput().begin(), client->pendingOutput().end());
    client->consumeOutput(bytes.size());
    start = threadCpuSeconds();
    bool ok = server->receive(bytes).has_value();
    while (server->nextMessage()) {
    }
    bytes.assign(server->pendingOutput().begin(), server->pendingOutput().end());
    server->consumeOutput(bytes.size());
    serverTime += threadCpuSeconds() - start;
    if (!ok || !client->receive(bytes)) return -1;
    while (client->nextMessage()) {
    }
  }
  if (!client->keysReady() || !server->keysReady()) return -1;
  return serverTime;
}

void both(benchmark::State& state, std::string kex, HostKey hostKey) {
  ssh::SignerPtr signer = makeKey(hostKey.name);
  for (auto _ : state) {
    if (handshake(kex, hostKey, signer) < 0) return state.SkipWithError("handshake failed");
  }
}

void serverOnly(benchmark::State& state, std::string kex, HostKey hostKey) {
  ssh::SignerPtr signer = makeKey(hostKey.name);
  for (auto _ : state) {
    double seconds = handshake(kex, hostKey, signer);
    if (seconds < 0) return state.SkipWithError("handshake failed");
    state.SetIterationTime(seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* kex : kKex) {
    for (const HostKey& hostKey : kHostKeys) {
      std::string name = std::string(kex) + "/" + hostKey.name;
      benchmark::RegisterBenchmark(("both/" + name).c_str(), both, std::string(kex), hostKey)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("server/" + name).c_str(), serverOnly, std::string(kex), hostKey)
          ->Unit(benchmark::kMicrosecond)
          ->UseManualTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
