#!/bin/bash
# Varnoke agent updater. Written and started as a transient systemd unit by the agent itself, so
# that stopping the agent's service does not end it. Outcomes go to the system log only.

PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
export PATH

AGENT_PATH="/opt/varnoke/agent/agent"
AGENT_DIR="$(dirname "$AGENT_PATH")"
UPGRADE_CHECK_HOST="{{UPGRADE_CHECK_HOST}}"
LOG_TAG="varnoke-updater"
TMP_AGENT_PATH=""

log_info() { logger -t "$LOG_TAG" -p user.info "[Varnoke Updater] $1"; }
log_warning() { logger -t "$LOG_TAG" -p user.warning "[Varnoke Updater] $1"; }
log_error() { logger -t "$LOG_TAG" -p user.err "[Varnoke Updater] $1"; }

# URLs may carry signed queries and a user's password: only their part before "?", without the
# user information, is ever logged. JSON may write the slashes escaped ("https:\/\/...").
for_log() {
    printf '%s' "$1" | sed -E 's|(https?:\\?/\\?/)[^/\\?" ]*@|\1|g; s|(https?:\\?/\\?/[^?" ]*)\?[^" ]*|\1|g'
}

cleanup() {
    if [ -n "$TMP_AGENT_PATH" ]; then
        rm -f -- "$TMP_AGENT_PATH"
    fi
}
trap cleanup EXIT

ARCHITECTURE_DETECTED="$(dpkg --print-architecture 2>/dev/null)"
log_info "Updater started. Agent path: $AGENT_PATH"
log_info "Detected package architecture: $ARCHITECTURE_DETECTED"

case "$ARCHITECTURE_DETECTED" in
    amd64) ARCHITECTURE_VAL="amd64" ;;
    aarch64 | arm64) ARCHITECTURE_VAL="arm64" ;;
    armhf) ARCHITECTURE_VAL="armv7" ;;
    *)
        log_error "Unsupported package architecture: $ARCHITECTURE_DETECTED"
        exit 1
        ;;
esac
log_info "Mapped package architecture '$ARCHITECTURE_DETECTED' to agent architecture '$ARCHITECTURE_VAL'"

if [ ! -f "$AGENT_PATH" ] || [ ! -x "$AGENT_PATH" ]; then
    log_error "Agent binary is missing or not executable at $AGENT_PATH"
    exit 1
fi

log_info "Reading current agent version"
AGENT_VERSION="$("$AGENT_PATH" version 2>/dev/null)"
if [ -z "$AGENT_VERSION" ]; then
    log_error "Could not determine current agent version"
    exit 1
fi
log_info "Current agent version: $AGENT_VERSION"

CHECK_URL="$UPGRADE_CHECK_HOST/api/agents/upgrade-agent/check?currentVersion=$AGENT_VERSION&architecture=$ARCHITECTURE_VAL"
log_info "Checking for update using $(for_log "$CHECK_URL")"
# Bounded: while this unit runs the agent starts no other update, so a hung request must end.
response="$(curl --globoff --proto =https --proto-redir =https --connect-timeout 30 --max-time 120 -sS "$CHECK_URL" 2>&1)"
curl_status=$?
if [ "$curl_status" -ne 0 ]; then
    log_error "Upgrade check request failed with exit code $curl_status: $(for_log "$response")"
    exit 1
fi
log_info "Upgrade check response: $(for_log "$response")"

# The field after the quoted key, the text split at "," ":" and "}".
field_after() {
    printf '%s' "$response" | awk -F'[,:}]' -v key="\"$1\"" '{
        for (i = 1; i < NF; i++) if (index($i, key)) { print $(i + 1); exit }
    }' | tr -d '" '
}
HAS_LATEST="$(field_after hasLatest)"
LATEST_VERSION="$(field_after latestVersion)"
# The URL holds ":" itself: take everything after the key up to the next `,"` (or the closing
# brace when it is the last key), then drop quotes and JSON's escaping backslashes.
DOWNLOAD_URL="$(printf '%s' "$response" | tr -d '\n' | sed -n -E 's/.*"downloadUrl"[[:space:]]*:(.*)/\1/p' |
    sed -E 's/,".*//; s/}[[:space:]]*$//' | tr -d '"\\' | sed -E 's/^[[:space:]]+//; s/[[:space:]]+$//')"
if [ "$DOWNLOAD_URL" = "null" ]; then
    DOWNLOAD_URL=""
fi
log_info "Parsed upgrade check. hasLatest='$HAS_LATEST', latestVersion='$LATEST_VERSION', downloadUrl='$(for_log "$DOWNLOAD_URL")'"

if [ "$HAS_LATEST" = "true" ]; then
    log_info "Agent is already on the latest version. No update required."
    exit 0
fi

if [ -z "$DOWNLOAD_URL" ]; then
    log_error "Upgrade is required, but Quillmar returned no download URL"
    exit 1
fi

case "$DOWNLOAD_URL" in
    https://*) ;;
    *)
        log_error "Refusing to download the agent binary from a URL that is not https: $(for_log "$DOWNLOAD_URL")"
        exit 1
        ;;
esac

# Beside the agent, so that the final move is a rename within one file system.
TMP_AGENT_PATH="$(mktemp "$AGENT_DIR/.agent-update.XXXXXX")" || {
    TMP_AGENT_PATH=""
    log_error "Could not create a temporary file for the download in $AGENT_DIR"
    exit 1
}
log_info "Update available. Current version '$AGENT_VERSION', target version '$LATEST_VERSION'"
log_info "Downloading replacement agent binary to temporary path $TMP_AGENT_PATH"

if curl --help all 2>/dev/null | grep -q -- '--fail-with-body'; then
    CURL_FAIL_FLAG="--fail-with-body"
else
    CURL_FAIL_FLAG="--fail"
fi
log_info "Using curl failure mode '$CURL_FAIL_FLAG' for binary download"

# A slow link may take long for the whole binary; only a transfer that stalls for 5 minutes ends.
download_output="$(curl --globoff --proto =https --proto-redir =https --connect-timeout 30 --speed-limit 1 --speed-time 300 \
    -L -sS "$CURL_FAIL_FLAG" -o "$TMP_AGENT_PATH" "$DOWNLOAD_URL" 2>&1)"
download_status=$?
if [ "$download_status" -ne 0 ]; then
    log_error "Agent binary download failed with exit code $download_status: $(for_log "$download_output")"
    exit 1
fi

if [ ! -s "$TMP_AGENT_PATH" ]; then
    log_error "Downloaded agent binary is missing or empty at $TMP_AGENT_PATH"
    exit 1
fi
downloaded_size="$(wc -c <"$TMP_AGENT_PATH" | tr -d ' ')"
log_info "Downloaded replacement agent binary successfully. Size: $downloaded_size bytes"

chmod 0755 "$TMP_AGENT_PATH"
chmod_status=$?
if [ "$chmod_status" -ne 0 ]; then
    log_error "Failed to make downloaded agent executable. chmod exit code: $chmod_status"
    exit 1
fi
log_info "Downloaded agent binary marked executable"

log_info "Validating downloaded agent binary version"
DOWNLOADED_VERSION="$("$TMP_AGENT_PATH" version 2>/dev/null)"
if [ -z "$DOWNLOADED_VERSION" ]; then
    log_error "Downloaded agent binary failed version check"
    exit 1
fi
log_info "Downloaded agent binary reports version: $DOWNLOADED_VERSION"
if [ -n "$LATEST_VERSION" ] && [ "$DOWNLOADED_VERSION" != "$LATEST_VERSION" ]; then
    log_error "Downloaded agent binary version '$DOWNLOADED_VERSION' does not match expected '$LATEST_VERSION'"
    exit 1
fi

log_info "Stopping varnoke service"
service varnoke stop >/dev/null 2>&1
stop_status=$?
if [ "$stop_status" -ne 0 ]; then
    log_warning "Stopping varnoke service returned exit code $stop_status; continuing with binary replacement"
else
    log_info "Varnoke service stopped"
fi

log_info "Replacing agent binary at $AGENT_PATH"
mv -f -- "$TMP_AGENT_PATH" "$AGENT_PATH"
move_status=$?
if [ "$move_status" -ne 0 ]; then
    log_error "Failed to replace agent binary. mv exit code: $move_status"
    log_warning "Attempting to restart varnoke service after replacement failure"
    service varnoke start >/dev/null 2>&1
    exit 1
fi
TMP_AGENT_PATH=""
log_info "Agent binary replaced successfully"

log_info "Starting varnoke service"
service varnoke start >/dev/null 2>&1
start_status=$?
if [ "$start_status" -ne 0 ]; then
    log_error "Failed to start varnoke service. service exit code: $start_status"
    exit 1
fi

log_info "Update completed successfully. Varnoke service restarted."
