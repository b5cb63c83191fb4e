// The chime and the desktop notice that announce replies, notifications and a lost connection.
import {notificationPlugin} from '../core/notificationPlugin.js';

// Two short sine tones (880 Hz, then 1320 Hz 0.09 s later); silent where there is no audio.
export function playChime() {
    try {
        const Context = globalThis.AudioContext ?? globalThis.webkitAudioContext;
        if (!Context) return;
        const ctx = new Context();
        const start = ctx.currentTime;
        for (const [frequency, offset] of [[880, 0], [1320, 0.09]]) {
            const oscillator = ctx.createOscillator();
            const gain = ctx.createGain();
            oscillator.type = 'sine';
            oscillator.frequency.value = frequency;
            const t = start + offset;
            gain.gain.setValueAtTime(0.0001, t);
            gain.gain.exponentialRampToValueAtTime(0.12, t + 0.01);
            gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.08);
            oscillator.connect(gain).connect(ctx.destination);
            oscillator.start(t);
            oscillator.stop(t + 0.08 + 0.02);
        }
        setTimeout(() => ctx.close().catch(() => {}), 400);
    } catch {
        // No audio: nothing to play.
    }
}

// Desktop notices for one main screen: the permission is asked once at its start and the answer
// holds for its life; a notice asks again while permission is missing. Failures are ignored.
export function createDesktopNotices() {
    let granted = false;
    let asking = null;

    function ensurePermission() {
        if (granted) return Promise.resolve(true);
        asking ??= (async () => {
            try {
                granted = (await notificationPlugin.isPermissionGranted()) === true;
                if (!granted) granted = (await notificationPlugin.requestPermission()) === 'granted';
            } catch {
                granted = false;
            } finally {
                asking = null;
            }
            return granted;
        })();
        return asking;
    }

    async function notifyDesktop(title, body) {
        try {
            if (!granted && !(await ensurePermission())) return;
            await notificationPlugin.show(String(title ?? ''), String(body ?? ''));
        } catch {
            // A notice that cannot be shown is skipped.
        }
    }

    return {ensurePermission, notifyDesktop};
}
