// Sends one listing and one translation to the host and posts what came back to the test's
// recorder, whose address the test writes into config.js.
importScripts('config.js');

function report(result) {
  return fetch(REPORT_URL, {method: 'POST', body: JSON.stringify(result)}).catch(() => {});
}

const replies = [];
const port = chrome.runtime.connectNative('quillmere');
port.onMessage.addListener((message) => {
  replies.push(message);
  if (replies.length === 2) report({replies});
});
port.onDisconnect.addListener(() => {
  const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
  report({replies, disconnected: error});
});
port.postMessage({id: 1, command: 'ListModels', data: {}});
port.postMessage({id: 2, command: 'Translate', data: {text: 'Hello world.', src: 'en', trg: 'de'}});
