-- What the neovim checks of the SQL language server share, loaded with
-- dofile from a check script (it returns this table): results kept as
-- "ok: <what>" or "FAIL: <what>" lines and written with "<n> passed, <m>
-- failed" to QV_RESULTS at the end, and neovim's built-in LSP client started
-- on `socat - UNIX-CONNECT:<QV_LSP_SOCKET>` with the server's showMessage and
-- logMessage texts collected in `messages`.
local M = { messages = {} }
local results = {}
local passed, failed = 0, 0

function M.check(condition, what)
  if condition then
    passed = passed + 1
    table.insert(results, 'ok: ' .. what)
  else
    failed = failed + 1
    table.insert(results, 'FAIL: ' .. what)
  end
end

function M.finish()
  table.insert(results, string.format('%d passed, %d failed', passed, failed))
  vim.fn.writefile(results, os.getenv('QV_RESULTS'))
  vim.cmd('qall!')
end

-- Starts the client for `root_dir` and waits up to `guard` ms (a hang guard)
-- for its initialize to be answered; the client's id, or none (checked).
function M.start_client(root_dir, guard)
  local initialized = false
  local client_id = vim.lsp.start_client({
    name = 'quovanta-sql',
    cmd = { 'socat', '-', 'UNIX-CONNECT:' .. os.getenv('QV_LSP_SOCKET') },
    root_dir = root_dir,
    on_init = function() initialized = true end,
    handlers = {
      ['window/showMessage'] = function(_, result) table.insert(M.messages, result.message) end,
      ['window/logMessage'] = function(_, result) table.insert(M.messages, result.message) end,
    },
  })
  M.check(client_id ~= nil, 'the client starts')
  if not client_id then return nil end
  M.check(vim.wait(guard, function() return initialized end, 10), 'initialize answered')
  return client_id
end

return M
