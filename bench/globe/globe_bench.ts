// Globe benchmark: what the network globe behind the landing view costs the
// page's frames (the built host with its embedded screens, Debian's Chromium,
// the real relay on loopback). Nothing here passes or fails; every figure
// stands next to a baseline from the same run.
//
//   frames    the page's own animation frames for a fixed count: the interval
//             between requestAnimationFrame callbacks (p50, p95, max) and each
//             frame's own work, from its callback to the first task after it
//             was rendered (work95: its p95)
//   globe     how many frames the globe itself asked for per second
//
// Cases: settings open (no globe on the page: the baseline), the landing
// view with the globe resting after its flight, and the landing view while
// the pointer drags the globe round (it draws every frame then). Goal: the
// resting globe leaves the page's frames as they are without it (interval
// and work p95 within 10 % of the baseline) and asks for no frames.
//
// Usage: node globe_bench.js   (TARNWICK_ROOT names the checkout)
import { join } from "node:path";
import type { Page } from "playwright-core";
import { openPerson, startRelay, tempDir, type Person, type RelayProcess } from "../../apps/client/ui/e2e/support";
import { Cases, within as withinMs } from "../support/cases";

const FRAMES = 240;
/** Fewer while dragging: without a GPU (software WebGL) each drawn frame is slow. */
const DRAG_FRAMES = 60;
/** A measurement that has not finished by then is reported as not measured. */
const PHASE_MS = 120_000;
const GLOBE = '[role="img"][aria-label="Network topology globe showing connected nodes and peers"]';

interface FrameFigures {
  p50: number;
  p95: number;
  max: number;
  workP95: number;
  /** Frames the page asked for besides the measuring loop, per second. */
  othersPerSecond: number;
}

/** Counts every animation frame the page asks for; installed before any page script. */
function countFrames(): void {
  const w = window as unknown as { __frameRequests: number };
  w.__frameRequests = 0;
  const request = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => {
    w.__frameRequests += 1;
    return request(callback);
  };
}

function frameTimes(page: Page, frames: number): Promise<FrameFigures> {
  return page.evaluate(
    (frames) =>
      new Promise<FrameFigures>((resolve) => {
        const w = window as unknown as { __frameRequests: number };
        const gaps: number[] = [];
        const work: number[] = [];
        // A message posted from the frame's callback is handled after the frame is rendered.
        const after = new MessageChannel();
        let frameStart = 0;
        after.port1.onmessage = () => work.push(performance.now() - frameStart);
        const requestsBefore = w.__frameRequests;
        const started = performance.now();
        let last = 0;
        let i = 0;
        const percentile = (values: number[], q: number) => {
          const sorted = [...values].sort((a, b) => a - b);
          return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
        };
        const tick = (now: number) => {
          frameStart = performance.now();
          if (last) gaps.push(now - last);
          last = now;
          after.port2.postMessage(0);
          if (++i <= frames) requestAnimationFrame(tick);
          else {
            const seconds = (performance.now() - started) / 1000;
            const others = w.__frameRequests - requestsBefore - (frames + 1);
            resolve({
              p50: percentile(gaps, 0.5),
              p95: percentile(gaps, 0.95),
              max: Math.max(...gaps),
              workP95: percentile(work, 0.95),
              othersPerSecond: others / seconds,
            });
          }
        };
        requestAnimationFrame(tick);
      }),
    frames,
  );
}

const within = <T>(what: string, work: Promise<T>) => withinMs(what, work, PHASE_MS);

/** Waits until the globe asks for no frames for a second: its flight is over and it rests. */
async function resting(page: Page): Promise<void> {
  const deadline = Date.now() + PHASE_MS;
  for (;;) {
    const before = await page.evaluate(() => (window as unknown as { __frameRequests: number }).__frameRequests);
    await page.waitForTimeout(1000);
    const after = await page.evaluate(() => (window as unknown as { __frameRequests: number }).__frameRequests);
    if (after === before) return;
    if (Date.now() > deadline) throw new Error("the globe never came to rest");
  }
}

/** Measures while the pointer drags the globe in circles. */
async function whileDragging(page: Page): Promise<FrameFigures> {
  const box = await page.locator(GLOBE).boundingBox();
  if (!box) throw new Error("no globe on the page");
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 3;
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  let done = false;
  const measured = frameTimes(page, DRAG_FRAMES).finally(() => (done = true));
  // The loop below ends with the measurement, also when it fails.
  measured.catch(() => {});
  for (let step = 0; !done; step++) {
    const angle = step / 10;
    await page.mouse.move(cx + 120 * Math.cos(angle), cy + 60 * Math.sin(angle));
  }
  await page.mouse.up();
  return measured;
}

const ms = (n: number | undefined) => (n === undefined ? "-" : n.toFixed(1)).padStart(7);
const ratio = (a?: number, b?: number) => (a !== undefined && b ? (a / b).toFixed(2) : "-");

async function main(): Promise<void> {
  const cases = new Cases("globe");
  const data = tempDir("tarnwick-globe-bench-");
  let relay: RelayProcess | undefined;
  let ada: Person | undefined;
  try {
    const person = await cases.run("set-up (relay, a person, the globe at rest)", async () => {
      relay = await startRelay(0, ["--geo", "52.52,13.40"]);
      ada = await openPerson({
        name: "ada",
        relayUrl: relay.url,
        dir: join(data.path, "ada"),
        viewport: { width: 1100, height: 800 },
        geolocation: { latitude: 51.34, longitude: 12.37 },
        initScript: countFrames,
      });
      const { page } = ada;
      await page.locator(`${GLOBE} canvas`).waitFor({ timeout: PHASE_MS });
      await page.locator(`[data-marker-id="peer-${ada.peerId}"]`).waitFor({ state: "attached", timeout: PHASE_MS });
      await within("the globe's flight", resting(page));
      return ada;
    });
    if (!person) return;
    const { page } = person;
    console.log(
      `globe bench: Chromium ${page.viewportSize()?.width}x${page.viewportSize()?.height}, ${FRAMES} frames a case (${DRAG_FRAMES} dragged)`,
    );

    const settingsButton = page.getByRole("button", { name: "Settings", exact: true });
    const baseline = await cases.run("no globe (settings)", async () => {
      await settingsButton.click();
      await page.locator(GLOBE).waitFor({ state: "detached", timeout: PHASE_MS });
      return within("frames without a globe", frameTimes(page, FRAMES));
    });
    const rest = await cases.run("globe resting", async () => {
      await settingsButton.click();
      await page.locator(`[data-marker-id="peer-${person.peerId}"]`).waitFor({ state: "attached", timeout: PHASE_MS });
      await within("the globe's flight", resting(page));
      return within("frames with the globe resting", frameTimes(page, FRAMES));
    });
    let drag: FrameFigures | undefined;
    if (rest) drag = await cases.run("globe dragged", () => within("frames while dragging", whileDragging(page)));
    else cases.fail("globe dragged", new Error("no resting globe to drag"));

    console.log(`  ${"".padEnd(22)}    p50    p95    max  work95   globe frames/s`);
    for (const [label, f] of [
      ["no globe (settings)", baseline],
      ["globe resting", rest],
      ["globe dragged", drag],
    ] as const) {
      const others = f && Math.max(0, f.othersPerSecond);
      console.log(`  ${label.padEnd(22)}${ms(f?.p50)}${ms(f?.p95)}${ms(f?.max)}${ms(f?.workP95)}${ms(others).padStart(17)}`);
    }
    console.log(
      `  ratios to no globe: resting interval p95 ${ratio(rest?.p95, baseline?.p95)}, work p95 ${ratio(rest?.workP95, baseline?.workP95)}; ` +
        `dragged interval p95 ${ratio(drag?.p95, baseline?.p95)}, work p95 ${ratio(drag?.workP95, baseline?.workP95)}`,
    );
    if (rest && baseline) {
      const met =
        rest.p95 <= baseline.p95 * 1.1 && rest.workP95 <= Math.max(baseline.workP95 * 1.1, baseline.workP95 + 1) && rest.othersPerSecond < 1;
      console.log(`  goal: a resting globe costs the page no frames (${met ? "met" : "missed"})`);
    }
  } catch (error) {
    cases.fail("the run", error);
  } finally {
    await ada?.stop().catch((error: unknown) => cases.fail("stopping ada", error));
    await relay?.stop().catch((error: unknown) => cases.fail("stopping the relay", error));
    data.remove();
    cases.finish();
  }
}

void main();
