# The simulated Windows machine's PowerShell profile: drive C: is the machine's C folder, and
# the Windows-only cmdlets come from the machine's module.
$ErrorActionPreference = 'Continue'
$PSStyle.OutputRendering = 'PlainText'
# Windows PowerShell 5.1 prints errors in this form ("Cmd : text", then the position).
$ErrorView = 'NormalView'
$null = New-PSDrive -Name C -PSProvider FileSystem -Root (Join-Path $env:ORVAK_SIM_ROOT 'C') -Scope Global
Import-Module (Join-Path $env:ORVAK_POWERSHELL_SUPPORT 'OrvakWindows.psm1') -Global -DisableNameChecking
# Piped input and output in the console's code page, where the machine names one, until a
# session sets its own output encoding.
if ($env:ORVAK_CONSOLE_CODE_PAGE) {
  [Console]::InputEncoding = [Console]::OutputEncoding = [System.Text.Encoding]::GetEncoding([int]$env:ORVAK_CONSOLE_CODE_PAGE)
}
