-- The SQL language server as Debian's neovim meets it: its built-in LSP
-- client started on `socat - UNIX-CONNECT:<socket>` (the language-server pipe
-- the test authorized), a .sql buffer opened, a completion, a hover, the
-- editor's own formatting command, a diagnostic pushed after an edit, and a
-- buffer without a file type, which the server names in a message.
-- Environment: QV_LSP_SOCKET, QV_SQL_FILE (the authorized document),
-- QV_PLAIN_FILE (a file without a file type), QV_RESULTS (where the lines go).
-- Writes "ok: <what>" or "FAIL: <what>" a line and "<n> passed, <m> failed".
local here = debug.getinfo(1, 'S').source:sub(2):match('(.*)/')
local lsp_check = dofile(here .. '/../../../../base/testing/nvim_lsp_check.lua')
local check, finish, messages = lsp_check.check, lsp_check.finish, lsp_check.messages
-- A hang guard for each wait, not a time budget: the server answers at once.
local guard = 30000

local client_id = lsp_check.start_client(vim.fn.fnamemodify(os.getenv('QV_SQL_FILE'), ':h'), guard)
if not client_id then return finish() end
local client = vim.lsp.get_client_by_id(client_id)
local caps = client.server_capabilities or client.resolved_capabilities or {}
check(caps.documentFormattingProvider or caps.document_formatting, 'formatting offered to an editor that declares none')

vim.cmd('edit ' .. vim.fn.fnameescape(os.getenv('QV_SQL_FILE')))
local buf = vim.api.nvim_get_current_buf()
check(vim.bo[buf].filetype == 'sql', 'the buffer is a SQL buffer: ' .. vim.bo[buf].filetype)
vim.lsp.buf_attach_client(buf, client_id)

local function request(method, line, character)
  local params = {
    textDocument = { uri = vim.uri_from_bufnr(buf) },
    position = { line = line, character = character },
  }
  local answers, err = vim.lsp.buf_request_sync(buf, method, params, guard)
  local answer = answers and answers[client_id]
  return answer and answer.result, answer and (answer.error or answer.err) or err
end

-- Line 0: "SELECT *   FROM QSYS2.SYSTABLES WHERE TABLE_SCHEMA = 'DRVLIB';"
local completion, completion_err = request('textDocument/completion', 0, 16)
local items = completion and (completion.items or completion) or {}
check(completion_err == nil and type(items) == 'table', 'completion answered: ' .. vim.inspect(completion_err))
local hover, hover_err = request('textDocument/hover', 0, 2)
check(hover_err == nil and hover and hover.contents, 'hover over SELECT answered: ' .. vim.inspect(hover_err))

-- The editor's formatting command (it asks only servers that offer formatting).
local before = table.concat(vim.api.nvim_buf_get_lines(buf, 0, -1, false), '\n')
local format_ok, format_err = pcall(vim.lsp.buf.formatting_sync, nil, guard)
local after = table.concat(vim.api.nvim_buf_get_lines(buf, 0, -1, false), '\n')
check(format_ok, 'formatting ran: ' .. tostring(format_err))
check(after ~= before and after:find('SELECT') ~= nil, 'formatting changed the buffer:\n' .. after)

-- An edit that leaves a trailing comma before FROM: its diagnostic arrives.
vim.api.nvim_buf_set_lines(buf, -1, -1, false, { 'SELECT a, FROM t;' })
local seen = vim.wait(guard, function()
  for _, d in ipairs(vim.diagnostic.get(buf)) do
    if d.code == 'DEVORO006' then return true end
  end
  return false
end, 50)
check(seen, 'a diagnostic after the edit: ' .. vim.inspect(vim.diagnostic.get(buf)))

-- A buffer without a file type: not served, and the server says why.
vim.cmd('edit ' .. vim.fn.fnameescape(os.getenv('QV_PLAIN_FILE')))
local plain = vim.api.nvim_get_current_buf()
check(vim.bo[plain].filetype == '', 'the other buffer has no file type: ' .. vim.bo[plain].filetype)
vim.lsp.buf_attach_client(plain, client_id)
local told = vim.wait(guard, function()
  for _, m in ipairs(messages) do
    if m:find('languageId ""', 1, true) and m:find('"sql"', 1, true) and m:find('"devoro"', 1, true) then return true end
  end
  return false
end, 20)
check(told, 'the editor is told about the languageId: ' .. vim.inspect(messages))

vim.lsp.stop_client(client_id)
finish()
