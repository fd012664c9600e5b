#!/usr/bin/env node
// Writes apps/client/ui/public/sounds/notification.mp3, the new-message
// chime: two soft bell tones (E6 then B6) synthesised here, so the sound is
// the project's own work and ships under the project's licence. The MP3 is
// encoded by lame (scripts/install-deps.sh installs it).
//
// Usage: node scripts/notification-sound.mjs
import { spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const RATE = 44100;
const SECONDS = 0.7;
const out = join(dirname(fileURLToPath(import.meta.url)), "../apps/client/ui/public/sounds/notification.mp3");

// Each tone: a sine with a little of its octave and twelfth, a 5 ms attack
// and an exponential decay, like a struck bell.
const tones = [
  { start: 0, freq: 1318.51, gain: 0.32, decay: 7 },
  { start: 0.12, freq: 1975.53, gain: 0.26, decay: 6 },
];
const samples = new Int16Array(Math.round(RATE * SECONDS));
for (let i = 0; i < samples.length; i++) {
  const t = i / RATE;
  let v = 0;
  for (const tone of tones) {
    const u = t - tone.start;
    if (u < 0) continue;
    const attack = Math.min(1, u / 0.005);
    const env = attack * Math.exp(-tone.decay * u);
    const w = 2 * Math.PI * tone.freq * u;
    v += tone.gain * env * (Math.sin(w) + 0.25 * Math.sin(2 * w) + 0.08 * Math.sin(3 * w));
  }
  // The last 30 ms fade to silence so the end never clicks.
  const tail = Math.min(1, (SECONDS - t) / 0.03);
  samples[i] = Math.round(Math.max(-1, Math.min(1, v * tail)) * 32767);
}

const header = Buffer.alloc(44);
header.write("RIFF", 0);
header.writeUInt32LE(36 + samples.byteLength, 4);
header.write("WAVEfmt ", 8);
header.writeUInt32LE(16, 16);
header.writeUInt16LE(1, 20); // PCM
header.writeUInt16LE(1, 22); // mono
header.writeUInt32LE(RATE, 24);
header.writeUInt32LE(RATE * 2, 28);
header.writeUInt16LE(2, 32);
header.writeUInt16LE(16, 34);
header.write("data", 36);
header.writeUInt32LE(samples.byteLength, 40);
const wav = Buffer.concat([header, Buffer.from(samples.buffer)]);

const lame = spawnSync("lame", ["--quiet", "-m", "m", "-b", "96", "--noreplaygain", "-", out], { input: wav });
if (lame.error || lame.status !== 0) {
  console.error(`notification-sound: lame failed: ${lame.error?.message ?? lame.stderr.toString()}`);
  process.exit(1);
}
console.log(`notification-sound: wrote ${out}`);
