// Owning handles for the OpenSSL objects the key-exchange code uses, and the conversion of OpenSSL's
// error queue into our errors. Private to the kex folder.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "base/error.h"

namespace talvex::ssh::kex_detail {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
// Clears as it frees: BIGNUMs here hold peer values and secrets alike, and the cost is nothing.
struct BnClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

// "ssh: <what>: <first queued OpenSSL reason>", emptying the queue so a stale entry cannot be
// blamed for a later failure.
base::Error opensslError(std::string_view what);

}  // namespace talvex::ssh::kex_detail
