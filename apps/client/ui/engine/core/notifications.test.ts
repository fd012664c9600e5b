import { describe, expect, it } from "vitest";
import { webNotificationService, type NotificationApi, type NotificationPermissionState } from "./notifications";

/** A page's Notification constructor whose permission the person answers with `answer`. */
function fakeApi(state: NotificationPermissionState, answer: NotificationPermissionState = state) {
  const shown: Array<{ title: string; body: string }> = [];
  const api = class {
    static permission: NotificationPermissionState = state;
    static requestPermission() {
      if (api.permission === "default") api.permission = answer;
      return Promise.resolve(api.permission);
    }
    constructor(title: string, options: { body: string }) {
      shown.push({ title, body: options.body });
    }
  };
  return { api: api as unknown as NotificationApi & { permission: NotificationPermissionState }, shown };
}

describe("webNotificationService", () => {
  it("is absent where the page has no Notification API", () => {
    expect(webNotificationService(undefined)).toBeNull();
  });

  it.each([
    ["granted", "granted", true, true],
    ["denied", "denied", false, false],
    ["default, then granted", "default", false, true],
    ["default, then refused", "default", false, false],
  ] as const)("permission %s", async (_name, state, grantedBefore, grantedAfter) => {
    const { api, shown } = fakeApi(state, grantedAfter ? "granted" : "denied");
    const service = webNotificationService(api)!;
    expect(await service.isPermissionGranted()).toBe(grantedBefore);
    expect(await service.requestPermission()).toBe(grantedAfter ? "granted" : "denied");
    expect(service.permission()).toBe(grantedAfter ? "granted" : "denied");

    const shownAt = service.show("ada", "hello");
    if (grantedAfter) {
      await shownAt;
      expect(shown).toEqual([{ title: "ada", body: "hello" }]);
    } else {
      await expect(shownAt).rejects.toThrow("notification permission is denied");
      expect(shown).toEqual([]);
    }
  });
});
