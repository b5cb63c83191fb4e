/*
 * Finds, downloads and verifies application updates described by a JSON manifest, then passes the
 * package to an installer. A facility makes builders, a builder parses the public key and fills in
 * the endpoint addresses, and the resulting updater does the work. A check turns the first usable
 * manifest into an offer, a download turns that offer into a package whose signature matched, and
 * an install hands over the package with its signature and version. The transport, package client,
 * installer and limits live in one constant, shared set of parts, so an updater may outlive the
 * facility and builder it came from.
 */
#include "velka/core/updates/manifest_updater.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "velka/api/http_client.hpp"
#include "velka/api/url.hpp"
#include "velka/common/app_version.hpp"
#include "velka/common/json.hpp"
#include "velka/common/russian_plural.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/updates/version_order.hpp"
#include "velka/minisign/minisign.hpp"
#include "velka/platform/paths.hpp"
#include "velka/platform/scratch_folder.hpp"

namespace velka::core {
namespace {

namespace json = common::json;

constexpr std::string_view kVersionPlaceholder = "{{current_version}}";

struct ManifestTarget {
    std::string url;
    std::string signature;

    static constexpr std::string_view json_name = "ManifestTarget";
    static constexpr auto json_fields =
        std::make_tuple(json::field("url", &ManifestTarget::url),
                        json::field("signature", &ManifestTarget::signature));
};

// Holds the manifest fields that are decoded by type. The "required" flag is not among them; it is
// read from the raw JSON by update_required.
struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    // Kept as raw JSON so that only the entry for this build's target is decoded; a malformed
    // entry for another target does not spoil the offer.
    std::optional<json::Value> targets;

    static constexpr std::string_view json_name = "UpdateManifest";
    static constexpr auto json_fields = std::make_tuple(json::field("version", &Manifest::version),
                                                        json::field("notes", &Manifest::notes),
                                                        json::field("targets", &Manifest::targets));
};

std::string unreadable(std::string_view message) {
    return fmt::format("неверный ответ сервера обновлений: {}", message);
}

std::string download_failed(std::string_view message) {
    return fmt::format("не удалось скачать обновление: {}", message);
}

// The three word forms follow Russian counting: 1 байт, 2 байта, 5 байт.
std::string too_large(std::uint64_t length) {
    return fmt::format("обновление слишком большое: {} {}", length,
                       common::russian_plural(length, "байт", "байта", "байт"));
}

std::string signature_invalid(minisign::SignatureFailure failure) {
    return fmt::format("подпись обновления недействительна: {}", minisign::failure_text(failure));
}

// One endpoint's answer: an offer or none (an answer either way), or why it gave none.
using ManifestAnswer = std::expected<std::optional<UpdateOffer>, std::string>;

// Separates "no offer" from failure, because check stops at the first and moves to the next
// endpoint on the second. An older or equal version, or a manifest without this target, is a valid
// answer with no offer; unreadable content is an error.
ManifestAnswer read_manifest(std::string_view body, std::string_view current) {
    auto raw = json::parse_value(body);
    if (!raw) return std::unexpected(unreadable(raw.error().message));
    // The body is read twice: the typed form supplies the known fields, while the raw value is
    // kept for the "required" flag below.
    auto manifest = json::decode<Manifest>(body);
    if (!manifest) return std::unexpected(unreadable(manifest.error().message));
    // A bad version must be refused here, since is_newer_version returns false for text it cannot
    // parse and the manifest would pass for "no update".
    if (!parse_semantic_version(manifest->version))
        return std::unexpected(
            unreadable(fmt::format("\"{}\" is not a semantic version", manifest->version)));
    if (manifest->targets && !manifest->targets->as_object())
        return std::unexpected(unreadable("targets is not an object"));
    // Compared before the target is looked at, so a broken target entry in a manifest that is not
    // newer causes no error. With current 1.4.0, an offered 1.4.0 ends here and 1.4.1 goes on.
    if (!is_newer_version(manifest->version, current)) return std::nullopt;

    const json::Value* entry = manifest->targets ? manifest->targets->find(kUpdateTarget) : nullptr;
    if (!entry) return std::nullopt;
    // The entry is written back to text because decode is given text here, not a parsed value.
    auto target = json::decode<ManifestTarget>(json::to_string(*entry));
    if (!target)
        return std::unexpected(
            unreadable(fmt::format("targets.{}: {}", kUpdateTarget, target.error().message)));
    return UpdateOffer{
        .version = std::move(manifest->version),
        .current = std::string(current),
        .notes = manifest->notes.value_or(""),
        .required = update_required(*raw),
        .url = std::move(target->url),
        .signature = std::move(target->signature),
    };
}

// Created by download once the signature has matched. It owns the scratch folder that its package
// path points into, so the caller should keep it alive until install has returned.
class VerifiedPackage final : public DownloadedUpdate {
  public:
    VerifiedPackage(platform::ScratchFolder folder, std::filesystem::path package,
                    std::string signature, std::string version)
        : folder_(std::move(folder)),
          package_(std::move(package)),
          signature_(std::move(signature)),
          version_(std::move(version)) {}
    const std::filesystem::path& package() const override { return package_; }
    const std::string& signature() const override { return signature_; }
    const std::string& version() const override { return version_; }

  private:
    platform::ScratchFolder folder_;
    std::filesystem::path package_;
    std::string signature_;
    std::string version_;
};

class ManifestUpdater final : public Updater {
  public:
    ManifestUpdater(std::vector<std::string> endpoints, minisign::PublicKey key,
                    std::shared_ptr<const UpdaterParts> parts)
        : endpoints_(std::move(endpoints)), key_(key), parts_(std::move(parts)) {}

    const std::vector<std::string>& endpoints() const override { return endpoints_; }

    // Endpoints are tried in order and the first answer wins, even if it says there is no update.
    // If they all fail, the caller sees the last failure only; the initial text is returned when
    // the list is empty.
    std::expected<std::optional<UpdateOffer>, std::string> check() override {
        std::string last_failure = "нет адресов";
        for (const auto& url : endpoints_) {
            auto answer = ask(url);
            if (answer) return answer;
            last_failure = std::move(answer.error());
        }
        return std::unexpected(std::move(last_failure));
    }

    std::expected<std::unique_ptr<DownloadedUpdate>, std::string> download(
        const UpdateOffer& offer, const DownloadObserver& observer) override;

    std::expected<void, std::string> install(const DownloadedUpdate& update) override {
        return parts_->installer->install(update.package(), update.signature(), update.version());
    }

  private:
    // Asks one endpoint, sorting transport errors, HTTP status and body problems into one error
    // text that check can keep.
    ManifestAnswer ask(const std::string& url) const {
        auto response = parts_->manifest_transport->send({.method = api::Method::Get, .url = url});
        if (!response)
            return std::unexpected(
                fmt::format("сервер обновлений недоступен: {}", response.error().message));
        // No content counts as an answer, so check does not go on to the remaining endpoints. A
        // 404, by contrast, is a failure and the next endpoint is tried.
        if (response->status == 204) return std::nullopt;
        if (response->status != 200)
            return std::unexpected(fmt::format("сервер обновлений недоступен: HTTP {}",
                                               api::http_status_text(response->status)));
        // The status can be 200 while reading the body failed, so this is tested before the body
        // is parsed.
        if (response->body_error) return std::unexpected(unreadable(*response->body_error));
        return read_manifest(response->body, parts_->current_version);
    }

    std::vector<std::string> endpoints_;
    minisign::PublicKey key_;
    std::shared_ptr<const UpdaterParts> parts_;
};

// Works from cheap checks to costly ones: address, signature file, key, version, then folder,
// transfer and final verification. Each failure returns a finished message, and no package object
// exists until the signature over all received bytes has matched.
std::expected<std::unique_ptr<DownloadedUpdate>, std::string> ManifestUpdater::download(
    const UpdateOffer& offer, const DownloadObserver& observer) {
    const auto url = api::parse_url(offer.url);
    if (!url || url->scheme != "https") return std::unexpected("адрес пакета обновления не https");
    // What does not need the package is checked before a byte of it is fetched.
    const auto signature_file = minisign::decode_base64_file(offer.signature);
    if (!signature_file) return std::unexpected(signature_invalid(signature_file.error()));
    // The verifier is started before the transfer because it takes in the package piece by piece
    // as it arrives; the file is not read back afterwards.
    auto verifier = minisign::Verifier::start(key_, *signature_file);
    if (!verifier) return std::unexpected(signature_invalid(verifier.error()));
    // The version names the file; only a semantic version (letters, digits, '.', '-', '+') gets
    // here.
    if (!parse_semantic_version(offer.version))
        return std::unexpected(unreadable("the version is not a semantic version"));

    // Folders of runs that ended without cleaning up (a crash, a kill) go first.
    std::error_code ec;
    // The error code is not examined; whether the directory is usable is decided by the creation
    // of the scratch folder below.
    std::filesystem::create_directories(parts_->updates_dir.parent_path(), ec);
    // This empties the whole updates directory, so it must run before this download's own folder
    // is created there. An earlier downloaded update still held by a caller loses its files too.
    platform::clear_folder(parts_->updates_dir);
    auto folder = platform::ScratchFolder::create(parts_->updates_dir);
    if (!folder) return std::unexpected(download_failed(folder.error()));
    const std::string name = fmt::format("velka-vpn-{}.deb", offer.version);
    // Mode 0600 lets only the owning user read and write the package.
    auto file = folder->create_file(name, 0600);
    if (!file) return std::unexpected(download_failed(file.error()));

    // Handles each received piece in a fixed order: write, add to the verifier, report progress. A
    // failed write returns an error and the piece is neither verified nor reported.
    const auto sink = [&](std::span<const std::byte> piece,
                          const api::StreamProgress& progress) -> std::expected<void, std::string> {
        if (piece.empty()) return {};
        if (auto written = platform::write_fully(file->get(), piece); !written)
            return std::unexpected(download_failed(written.error()));
        verifier->update(piece);
        if (observer.on_piece) observer.on_piece(piece.size(), progress.total);
        return {};
    };
    // The client refuses a larger body on its announced length before reading, and while reading.
    api::WebRequest request{.url = offer.url, .max_body = kMaxPackageBytes};
    auto client = parts_->package_client();
    if (!client) return std::unexpected(download_failed(client.error()));
    auto streamed = (*client)->stream(request, sink, parts_->low_speed, parts_->package_time_limit);
    if (!streamed) {
        const api::WebError& e = streamed.error();
        switch (e.kind) {
            case api::WebError::Kind::TooLarge:
                return std::unexpected(too_large(e.length));
            // The sink has already worded its error through download_failed; wrapping it again
            // would repeat the prefix.
            case api::WebError::Kind::Sink:
                return std::unexpected(e.message);
            default:
                break;
        }
        return std::unexpected(download_failed(e.message));
    }
    // Any status from 200 to 299 is accepted. It is known here only after the stream has ended, so
    // the sink may already have run.
    if (streamed->status < 200 || streamed->status > 299)
        return std::unexpected(download_failed(fmt::format("HTTP {}", streamed->status)));
    // Closes the file before completion is reported and before its path is handed on.
    file->reset();
    // Signals the end of the transfer, not a good package: the signature is decided just below and
    // can still fail.
    if (observer.on_complete) observer.on_complete();

    if (auto verified = verifier->finish(); !verified)
        return std::unexpected(signature_invalid(verified.error()));
    // The path is worked out before the folder is moved into the result, as the moved-from folder
    // should no longer be asked for it.
    auto package = folder->path() / name;
    return std::make_unique<VerifiedPackage>(std::move(*folder), std::move(package),
                                             offer.signature, offer.version);
}

// Starts with the single configured endpoint, which set_endpoints replaces as a whole. An empty
// list is refused and leaves the earlier endpoints in place.
class ManifestBuilder final : public UpdaterBuilder {
  public:
    ManifestBuilder(const UpdaterSettings& settings, std::shared_ptr<const UpdaterParts> parts)
        : settings_(settings), parts_(std::move(parts)), endpoints_{settings.endpoint} {}

    std::expected<void, std::string> set_endpoints(std::vector<std::string> urls) override {
        if (urls.empty()) return std::unexpected("updater: no endpoints");
        endpoints_ = std::move(urls);
        return {};
    }

    std::expected<std::unique_ptr<Updater>, std::string> build() override {
        // Only the compiled-in key ever checks a package.
        auto key = minisign::parse_public_key_base64(settings_.public_key);
        if (!key) return std::unexpected(fmt::format("ключ обновлений повреждён: {}", key.error()));
        std::vector<std::string> urls;
        // Each address is copied, so the builder keeps its placeholders and can build again. Every
        // occurrence is replaced: with current version 1.4.0, "/{{current_version}}/x" becomes
        // "/1.4.0/x".
        for (auto url : endpoints_) {
            for (auto at = url.find(kVersionPlaceholder); at != std::string::npos;
                 at = url.find(kVersionPlaceholder, at))
                url.replace(at, kVersionPlaceholder.size(), parts_->current_version);
            urls.push_back(std::move(url));
        }
        return std::make_unique<ManifestUpdater>(std::move(urls), *key, parts_);
    }

  private:
    // Refers to the facility's own settings, so a builder must not be used after its facility is
    // gone. The updater it builds has no such tie.
    const UpdaterSettings& settings_;
    std::shared_ptr<const UpdaterParts> parts_;
    std::vector<std::string> endpoints_;
};

class ManifestFacility final : public UpdaterFacility {
  public:
    ManifestFacility(UpdaterSettings settings, UpdaterParts parts)
        : settings_(std::move(settings)),
          parts_(std::make_shared<const UpdaterParts>(std::move(parts))) {}
    std::unique_ptr<UpdaterBuilder> builder() override {
        return std::make_unique<ManifestBuilder>(settings_, parts_);
    }

  private:
    UpdaterSettings settings_;
    std::shared_ptr<const UpdaterParts> parts_;
};

}  // namespace

// Only a JSON true makes an update required. A missing flag, false, or a value of another type,
// such as the string "true", counts as optional.
bool update_required(const json::Value& manifest) {
    const json::Value* flag = manifest.find("required");
    const bool* value = flag ? flag->as_bool() : nullptr;
    return value != nullptr && *value;
}

std::unique_ptr<UpdaterFacility> make_manifest_updater_facility(UpdaterSettings settings,
                                                                UpdaterParts parts) {
    return std::make_unique<ManifestFacility>(std::move(settings), std::move(parts));
}

std::chrono::minutes package_download_limit() {
    return std::chrono::minutes(VELKA_UPDATE_DOWNLOAD_MINUTES);
}

// Supplies the parts from the running application: manifests go through the application's existing
// HTTP transport, packages through a separate client made on demand.
std::unique_ptr<UpdaterFacility> make_client_updater_facility(
    const AppState& state, UpdaterSettings settings, std::shared_ptr<UpdateInstaller> installer) {
    // Made on the first download and kept for the next ones.
    struct LazyClient {
        std::mutex mutex;
        std::shared_ptr<api::WebClient> client;
    };
    // Shared ownership lets the callback keep the holder after this function returns, and copies
    // of the callback use the same mutex and client.
    auto lazy = std::make_shared<LazyClient>();
    return make_manifest_updater_facility(
        std::move(settings),
        {.manifest_transport = state.api.http,
         .package_client = [lazy]() -> std::expected<std::shared_ptr<api::WebClient>, std::string> {
             std::lock_guard lock(lazy->mutex);
             if (!lazy->client) {
                 auto web = api::WebClient::create();
                 // The stored client stays null after a failure, so the next download tries to
                 // create it again.
                 if (!web) return std::unexpected(std::move(web.error()));
                 lazy->client = std::move(*web);
             }
             return lazy->client;
         },
         .installer = std::move(installer),
         .updates_dir = platform::product_dir() / "updates",
         .current_version = std::string(common::kAppVersion)});
}

}  // namespace velka::core
