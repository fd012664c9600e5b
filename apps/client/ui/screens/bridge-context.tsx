import { createContext, useContext, type ReactNode } from "react";
import type { CommandBridge } from "../engine/core/bridge";

const BridgeContext = createContext<CommandBridge | null>(null);

/** Makes the command bridge to the native core available to every screen below. */
export function BridgeProvider({ bridge, children }: { bridge: CommandBridge; children: ReactNode }) {
  return <BridgeContext.Provider value={bridge}>{children}</BridgeContext.Provider>;
}

/** The command bridge of the nearest `BridgeProvider`; throws outside one. */
export function useBridge(): CommandBridge {
  const bridge = useContext(BridgeContext);
  if (!bridge) throw new Error("useBridge must be used inside a BridgeProvider");
  return bridge;
}
