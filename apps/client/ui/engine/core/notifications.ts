/**
 * The shell's desktop notification service. The window is Chromium, whose
 * web Notification API reaches the desktop's notification daemon, so the
 * service is that API; other shells may answer the same interface natively.
 */
export type NotificationPermissionState = "default" | "granted" | "denied";

export interface NotificationService {
  /** The decided state, or "default" while the person has not been asked. */
  permission(): NotificationPermissionState;
  isPermissionGranted(): Promise<boolean>;
  /** Asks the person (once the state is decided, answers it without asking). */
  requestPermission(): Promise<NotificationPermissionState>;
  /**
   * Shows one notification; rejects when it cannot be shown. A notification
   * with the `tag` of an earlier one replaces it on the desktop.
   */
  show(title: string, body: string, tag?: string): Promise<void>;
}

/** What the service needs of the page's `Notification` constructor. */
export interface NotificationApi {
  readonly permission: NotificationPermissionState;
  requestPermission(): Promise<NotificationPermissionState>;
  new (title: string, options: { body: string; tag?: string }): unknown;
}

/** The service over the page's Notification API; null where the page has none. */
export function webNotificationService(
  api: NotificationApi | undefined = (globalThis as { Notification?: NotificationApi }).Notification,
): NotificationService | null {
  if (!api) return null;
  return {
    permission: () => api.permission,
    isPermissionGranted: () => Promise.resolve(api.permission === "granted"),
    requestPermission: () => api.requestPermission(),
    // A refusal, or a constructor that throws, is a rejection.
    show: (title, body, tag) =>
      new Promise<void>((resolve) => {
        if (api.permission !== "granted") throw new Error(`notification permission is ${api.permission}`);
        new api(title, tag ? { body, tag } : { body });
        resolve();
      }),
  };
}
