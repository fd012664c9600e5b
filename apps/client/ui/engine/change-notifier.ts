export type Unsubscribe = () => void;

/**
 * The observable behind every store of the UI layer: `notify()` bumps the
 * version and calls every subscriber; `subscribe()` returns its own undo.
 */
export class ChangeNotifier {
  private version = 0;
  private readonly subscribers = new Set<() => void>();

  notify(): void {
    this.version += 1;
    for (const callback of [...this.subscribers]) callback();
  }

  subscribe(callback: () => void): Unsubscribe {
    this.subscribers.add(callback);
    return () => {
      this.subscribers.delete(callback);
    };
  }

  getVersion(): number {
    return this.version;
  }
}
