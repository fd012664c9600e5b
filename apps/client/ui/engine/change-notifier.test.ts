import { describe, expect, it, vi } from "vitest";
import { ChangeNotifier } from "./change-notifier";

describe("ChangeNotifier", () => {
  it("counts notifications and calls current subscribers only", () => {
    const n = new ChangeNotifier();
    const a = vi.fn();
    const b = vi.fn();
    const offA = n.subscribe(a);
    n.subscribe(b);
    n.notify();
    offA();
    n.notify();
    expect(n.getVersion()).toBe(2);
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);
  });

  it("tolerates a subscriber that unsubscribes itself during notify", () => {
    const n = new ChangeNotifier();
    const calls: string[] = [];
    const off = n.subscribe(() => {
      calls.push("first");
      off();
    });
    n.subscribe(() => calls.push("second"));
    n.notify();
    n.notify();
    expect(calls).toEqual(["first", "second", "second"]);
  });
});
