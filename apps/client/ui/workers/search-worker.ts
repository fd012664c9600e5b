/// <reference lib="webworker" />
import { answerSearch, type SearchRequest } from "./message-search";

// Message search off the UI thread for long conversations.
self.onmessage = (event: MessageEvent<SearchRequest>) => {
  self.postMessage(answerSearch(event.data));
};
