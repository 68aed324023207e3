// Algorithm negotiation: the client's first choice the server also lists, markers never chosen,
// no MAC for an AEAD cipher, the error text when a category has no overlap, and wrong guesses.
#include <gtest/gtest.h>

#include "ssh/kex/kex_init.h"

namespace talvex::ssh {
namespace {

using Names = std::vector<std::string>;

// An offer with the same lists in both directions, as every real peer sends.
KexInit offer(Names kex, Names hostKeys, Names ciphers, Names macs, Names compression = {"none"}) {
  // The same list goes to both directions, and compression defaults to "none" alone.
  KexInit init;
  init.kexAlgorithms = std::move(kex);
  init.hostKeyAlgorithms = std::move(hostKeys);
  // Assignment groups right to left: the list is moved into the server-to-client field first, then
  // copied into the client-to-server field.
  init.ciphersClientToServer = init.ciphersServerToClient = std::move(ciphers);
  init.macsClientToServer = init.macsServerToClient = std::move(macs);
  init.compressionClientToServer = init.compressionServerToClient = std::move(compression);
  return init;
}

// The server's kex list ends with two markers and its host key list holds only ssh-ed25519. AEAD
// ciphers come before the CTR ciphers.
KexInit ourServer() {
  return offer({"curve25519-sha256", "curve25519-sha256@libssh.org", "diffie-hellman-group16-sha512",
                "diffie-hellman-group14-sha256", "ext-info-s", "kex-strict-s-v00@openssh.com"},
               {"ssh-ed25519"},
               {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "aes256-ctr",
                "aes192-ctr", "aes128-ctr"},
               {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com"});
}

TEST(Negotiate, PicksTheClientsFirstChoiceTheServerSupports) {
  struct Case {
    std::string why;
    KexInit client;
    // Each expected result is brace-initialised positionally, and the checks below compare it
    // field by field.
    NegotiatedAlgorithms want;
  };
  const Case cases[] = {
      {"client preference wins over server preference",
       offer({"diffie-hellman-group14-sha256", "curve25519-sha256", "ext-info-c"}, {"rsa-sha2-512", "ssh-ed25519"},
             {"aes128-ctr", "chacha20-poly1305@openssh.com"}, {"hmac-sha2-512-etm@openssh.com", "hmac-sha1"}),
       {"diffie-hellman-group14-sha256", "ssh-ed25519", "aes128-ctr", "aes128-ctr", "hmac-sha2-512-etm@openssh.com",
        "hmac-sha2-512-etm@openssh.com", "none", "none"}},
      {"markers are skipped even when both sides list them",
       offer({"kex-strict-s-v00@openssh.com", "ext-info-s", "ext-info-c", "kex-strict-c-v00@openssh.com",
              "curve25519-sha256@libssh.org"},
             {"ssh-ed25519"}, {"aes256-ctr"}, {"hmac-sha2-256-etm@openssh.com"}),
       {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes256-ctr", "aes256-ctr", "hmac-sha2-256-etm@openssh.com",
        "hmac-sha2-256-etm@openssh.com", "none", "none"}},
      {"AEAD cipher: no MAC, and no MAC overlap needed",
       offer({"curve25519-sha256"}, {"ssh-ed25519"}, {"aes256-gcm@openssh.com"}, {"hmac-md5"}),
       {"curve25519-sha256", "ssh-ed25519", "aes256-gcm@openssh.com", "aes256-gcm@openssh.com", "", "", "none",
        "none"}},
      {"AEAD cipher with an empty MAC list",
       offer({"curve25519-sha256"}, {"ssh-ed25519"}, {"chacha20-poly1305@openssh.com"}, {}),
       {"curve25519-sha256", "ssh-ed25519", "chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com", "", "",
        "none", "none"}},
  };
  for (const auto& c : cases) {
    // Every case negotiates against the same server offer.
    auto got = negotiateAlgorithms(c.client, ourServer());
    ASSERT_TRUE(got.has_value()) << c.why << ": " << got.error().message();
    EXPECT_EQ(got->kex, c.want.kex) << c.why;
    EXPECT_EQ(got->hostKey, c.want.hostKey) << c.why;
    EXPECT_EQ(got->cipherClientToServer, c.want.cipherClientToServer) << c.why;
    EXPECT_EQ(got->cipherServerToClient, c.want.cipherServerToClient) << c.why;
    EXPECT_EQ(got->macClientToServer, c.want.macClientToServer) << c.why;
    EXPECT_EQ(got->macServerToClient, c.want.macServerToClient) << c.why;
    EXPECT_EQ(got->compressionClientToServer, c.want.compressionClientToServer) << c.why;
    EXPECT_EQ(got->compressionServerToClient, c.want.compressionServerToClient) << c.why;
  }
}

// The two directions negotiate independently: an AEAD cipher one way and a MAC the other.
TEST(Negotiate, DirectionsAreIndependent) {
  // Starts with empty cipher and MAC lists, then sets each direction separately.
  KexInit client = offer({"curve25519-sha256"}, {"ssh-ed25519"}, {}, {});
  client.ciphersClientToServer = {"aes128-gcm@openssh.com"};
  client.ciphersServerToClient = {"aes192-ctr"};
  client.macsClientToServer = {};
  client.macsServerToClient = {"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com"};
  auto got = negotiateAlgorithms(client, ourServer());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Client to server uses GCM, so the MAC is "" although the client lists none. Server to client
  // picks hmac-sha2-512-etm by client order, though the server lists 256 first.
  EXPECT_EQ(got->cipherClientToServer, "aes128-gcm@openssh.com");
  EXPECT_EQ(got->macClientToServer, "");
  EXPECT_EQ(got->cipherServerToClient, "aes192-ctr");
  EXPECT_EQ(got->macServerToClient, "hmac-sha2-512-etm@openssh.com");
}

TEST(Negotiate, NamesTheCategoryWithoutOverlap) {
  struct Case {
    std::string why;
    KexInit client;
    KexInit server;
    std::string error;
  };
  // The base offers overlap in every category; each case below breaks exactly one.
  auto clientOffer = [] {
    return offer({"curve25519-sha256", "ext-info-c"}, {"ssh-ed25519"}, {"aes128-ctr"}, {"hmac-sha2-256"});
  };
  auto serverOffer = [] {
    return offer({"curve25519-sha256", "ext-info-s"}, {"ssh-ed25519"}, {"aes128-ctr"}, {"hmac-sha2-256"});
  };
  // Takes the offer by value, applies the edit and returns the copy, leaving the base offers
  // unchanged.
  auto with = [](KexInit init, auto edit) {
    edit(init);
    return init;
  };
  // The message names the category, then both offers as space-separated lists in brackets. Markers
  // are printed too, and an empty list prints as [].
  const Case cases[] = {
      {"only markers in common", with(clientOffer(), [](KexInit& i) { i.kexAlgorithms = {"ext-info-c", "ext-info-s"}; }),
       with(serverOffer(), [](KexInit& i) { i.kexAlgorithms = {"diffie-hellman-group14-sha256", "ext-info-s"}; }),
       "ssh: no common algorithm for key exchange; client offered: [ext-info-c ext-info-s], server offered: "
       "[diffie-hellman-group14-sha256 ext-info-s]"},
      {"host key", clientOffer(), with(serverOffer(), [](KexInit& i) { i.hostKeyAlgorithms = {"rsa-sha2-512", "rsa-sha2-256"}; }),
       "ssh: no common algorithm for host key; client offered: [ssh-ed25519], server offered: [rsa-sha2-512 "
       "rsa-sha2-256]"},
      {"cipher c2s", with(clientOffer(), [](KexInit& i) { i.ciphersClientToServer = {"3des-cbc"}; }), serverOffer(),
       "ssh: no common algorithm for client to server cipher; client offered: [3des-cbc], server offered: "
       "[aes128-ctr]"},
      {"cipher s2c", clientOffer(), with(serverOffer(), [](KexInit& i) { i.ciphersServerToClient = {}; }),
       "ssh: no common algorithm for server to client cipher; client offered: [aes128-ctr], server offered: []"},
      {"MAC c2s", with(clientOffer(), [](KexInit& i) { i.macsClientToServer = {"hmac-md5"}; }), serverOffer(),
       "ssh: no common algorithm for client to server MAC; client offered: [hmac-md5], server offered: "
       "[hmac-sha2-256]"},
      {"MAC s2c", clientOffer(), with(serverOffer(), [](KexInit& i) { i.macsServerToClient = {"hmac-sha1"}; }),
       "ssh: no common algorithm for server to client MAC; client offered: [hmac-sha2-256], server offered: "
       "[hmac-sha1]"},
      {"compression c2s", with(clientOffer(), [](KexInit& i) { i.compressionClientToServer = {"zlib"}; }), serverOffer(),
       "ssh: no common algorithm for client to server compression; client offered: [zlib], server offered: [none]"},
      {"compression s2c", clientOffer(),
       with(serverOffer(), [](KexInit& i) { i.compressionServerToClient = {"zlib@openssh.com"}; }),
       "ssh: no common algorithm for server to client compression; client offered: [none], server offered: "
       "[zlib@openssh.com]"},
  };
  for (const auto& c : cases) {
    auto got = negotiateAlgorithms(c.client, c.server);
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_EQ(got.error().message(), c.error) << c.why;
  }
  // The unedited offers negotiate, so each failure above comes from its single edit.
  EXPECT_TRUE(negotiateAlgorithms(clientOffer(), serverOffer()).has_value());
}

TEST(Negotiate, KexMarkers) {
  // Only these exact names count as markers. A prefix such as "ext-info", another version suffix,
  // or the empty name does not.
  for (const char* marker : {"ext-info-c", "ext-info-s", "kex-strict-c-v00@openssh.com", "kex-strict-s-v00@openssh.com"}) {
    EXPECT_TRUE(isKexMarker(marker)) << marker;
  }
  for (const char* name : {"curve25519-sha256", "ext-info", "kex-strict-c-v01@openssh.com", ""}) {
    EXPECT_FALSE(isKexMarker(name)) << name;
  }
}

TEST(Negotiate, GuessIsWrongUnlessBothFirstChoicesMatch) {
  struct Case {
    Names clientKex, clientHostKeys, serverKex, serverHostKeys;
    bool wrong;
  };
  // Only the first kex and first host-key entries matter. Case 1 matches although the client lists
  // more. An empty list on either side counts as a wrong guess.
  const Case cases[] = {
      {{"curve25519-sha256", "ecdh-sha2-nistp256"}, {"ssh-ed25519", "rsa-sha2-512"},
       {"curve25519-sha256"}, {"ssh-ed25519"}, false},
      // The same kex gets negotiated, yet the server's first choice differs: the guess still counts as wrong.
      {{"ecdh-sha2-nistp256", "curve25519-sha256"}, {"ssh-ed25519"},
       {"curve25519-sha256", "ecdh-sha2-nistp256"}, {"ssh-ed25519"}, true},
      {{"curve25519-sha256"}, {"rsa-sha2-512", "ssh-ed25519"},
       {"curve25519-sha256"}, {"ssh-ed25519", "rsa-sha2-512"}, true},
      {{"curve25519-sha256"}, {"ssh-ed25519"}, {}, {"ssh-ed25519"}, true},
      {{"curve25519-sha256"}, {}, {"curve25519-sha256"}, {}, true},
  };
  // Cases carry no names, so the index identifies a failure.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    KexInit client = offer(c.clientKex, c.clientHostKeys, {"aes128-ctr"}, {"hmac-sha2-256"});
    KexInit server = offer(c.serverKex, c.serverHostKeys, {"aes128-ctr"}, {"hmac-sha2-256"});
    EXPECT_EQ(guessWasWrong(client, server), c.wrong) << "case " << i;
  }
}

}  // namespace
}  // namespace talvex::ssh
