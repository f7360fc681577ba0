// What the language-server client checks share: the tally (each named check
// passes or fails, a failure and, with LSP_CHECK_TRACE set, every check is
// printed, and `finish` prints "<n> passed, <m> failed" and ends the process
// with status 0 only when all passed; an unexpected rejection is one more
// failure), and the capabilities an ordinary editor declares.
let passed = 0;
let failed = 0;

export function check(condition, what) {
  if (process.env.LSP_CHECK_TRACE) console.log((condition ? 'ok: ' : 'not ok: ') + what);
  if (condition) passed++;
  else {
    failed++;
    console.log('FAIL: ' + what);
  }
}

export function finish() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

process.on('unhandledRejection', (e) => {
  check(false, `unexpected rejection ${e?.code} ${e?.message} ${e?.stack ?? ''}`);
  finish();
});

export const editorCapabilities = {
  general: { positionEncodings: ['utf-16'] },
  workspace: { workspaceEdit: { documentChanges: true } },
  textDocument: {
    synchronization: { dynamicRegistration: false, didSave: true },
    completion: { completionItem: { snippetSupport: true, documentationFormat: ['markdown', 'plaintext'] }, contextSupport: true },
    hover: { contentFormat: ['markdown', 'plaintext'] },
    signatureHelp: { signatureInformation: { parameterInformation: { labelOffsetSupport: true }, activeParameterSupport: true } },
    formatting: {},
    rangeFormatting: {},
    codeAction: { codeActionLiteralSupport: { codeActionKind: { valueSet: ['quickfix'] } } },
    diagnostic: { relatedDocumentSupport: false },
    definition: {},
    references: {},
    documentSymbol: { hierarchicalDocumentSymbolSupport: true },
  },
};
