import QtQuick
import Veltrio
import Veltrio.Core
import "../components"

// The settings page: account connection, Gravlo settings, language and diagnostics; two columns
// (6 : 5, 16 apart) on pages at least 980 wide, else one column in that order.
Item {
    id: page
    objectName: "settingsPage"
    readonly property var vm: Screens.settings
    readonly property bool twoColumns: width >= (vm ? vm.twoColumnMinWidth : 980)

    Component.onDestruction: if (vm) vm.pageClosed()

    HomePageScaffold {
        id: scaffold
        anchors.fill: parent
        title: Strings.navSettings
        subtitle: Strings.settingsSubtitle

        Item {
            id: cards
            objectName: "settingsCards"
            width: parent.width
            readonly property real leftWidth: page.twoColumns ? (width - 16) * 6 / 11 : width
            readonly property real rightWidth: page.twoColumns ? (width - 16) * 5 / 11 : width
            readonly property real rightX: page.twoColumns ? leftWidth + 16 : 0
            height: page.twoColumns
                    ? Math.max(account.height + 14 + gravlo.height, language.height + 14 + diagnostics.height)
                    : account.height + gravlo.height + language.height + diagnostics.height + 3 * 14

            // Account connection.
            HomeCard {
                id: account
                objectName: "accountCard"
                x: 0; y: 0
                width: cards.leftWidth
                Text {
                    width: parent.width
                    text: Strings.accountConnection
                    wrapMode: Text.WordWrap
                    color: Theme.text
                    font.pixelSize: Theme.bodySize + 2
                    font.weight: Font.DemiBold
                }
                Text {
                    width: parent.width
                    text: page.vm ? page.vm.accountText : ""
                    wrapMode: Text.WordWrap
                    color: Theme.secondaryText
                    font.pixelSize: Theme.bodySize
                }
                SettingsInfoRow {
                    objectName: "currentAccountRow"
                    width: parent.width
                    label: Strings.currentAccount
                    value: page.vm ? page.vm.currentAccount : Strings.notSignedIn
                }
                Flow {
                    width: parent.width
                    spacing: 10
                    HomeButton {
                        objectName: "accountSignInButton"
                        maximumWidth: parent.width
                        style: "tonal"
                        text: page.vm ? page.vm.signInLabel : Strings.connectThisMac
                        enabled: page.vm !== null && page.vm.signInEnabled
                        onClicked: page.vm.signIn()
                    }
                    HomeButton {
                        objectName: "accountSignOutButton"
                        maximumWidth: parent.width
                        style: "destructiveText"
                        text: Strings.disconnectThisMac
                        visible: page.vm !== null && page.vm.signOutOffered
                        enabled: page.vm !== null && page.vm.signOutEnabled
                        onClicked: page.vm.signOut()
                    }
                }
            }

            // Gravlo settings (collapsed).
            SettingsSection {
                id: gravlo
                objectName: "gravloSection"
                headerName: "gravloSectionHeader"
                x: 0
                y: account.height + 14
                width: cards.leftWidth
                icon: "chip"
                title: Strings.gravloSettings
                subtitle: Strings.gravloSettingsDescription
                onExpandedChanged: if (expanded && page.vm) page.vm.panelShown()
                SettingsGravloPanel {
                    width: parent.width
                    vm: page.vm
                }
            }

            // Language.
            HomeCard {
                id: language
                objectName: "languageCard"
                x: cards.rightX
                y: page.twoColumns ? 0 : gravlo.y + gravlo.height + 14
                width: cards.rightWidth
                Text {
                    width: parent.width
                    text: Strings.language
                    color: Theme.text
                    font.pixelSize: Theme.bodySize + 2
                    font.weight: Font.DemiBold
                }
                SettingsSegmented {
                    objectName: "languageSegments"
                    width: parent.width
                    current: page.vm ? page.vm.languageMode : "system"
                    segments: [{key: "system", label: Strings.languageSystem, icon: ""},
                               {key: "en", label: Strings.languageEnglish, icon: ""},
                               {key: "zh", label: Strings.languageChinese, icon: ""}]
                    onChosen: key => page.vm.chooseLanguage(key)
                }
            }

            // Advanced diagnostics (collapsed).
            SettingsSection {
                id: diagnostics
                objectName: "diagnosticsSection"
                headerName: "diagnosticsSectionHeader"
                x: cards.rightX
                y: language.y + language.height + 14
                width: cards.rightWidth
                icon: "tune"
                title: Strings.advancedDiagnostics
                subtitle: Strings.advancedDiagnosticsDescription
                SettingsServiceRow {
                    objectName: "localAiRow"
                    width: parent.width
                    title: Strings.localAiService
                    online: page.vm !== null && page.vm.gravloOnline
                    detail: page.vm ? page.vm.gravloDetail : ""
                    more: page.vm ? page.vm.gravloDetailMore : ""
                    detailsLabel: page.vm ? page.vm.texts.errorDetails : ""
                    hideDetailsLabel: page.vm ? page.vm.texts.errorHideDetails : ""
                    HomeButton {
                        objectName: "startLocalAiButton"
                        style: page.vm ? page.vm.startStyle : "tonal"
                        text: Strings.start
                        enabled: page.vm !== null && page.vm.startEnabled
                        onClicked: page.vm.startLocalAi()
                    }
                    HomeButton {
                        objectName: "stopLocalAiButton"
                        style: "outlined"
                        text: Strings.stop
                        enabled: page.vm !== null && page.vm.commandsEnabled
                        onClicked: page.vm.stopLocalAi()
                    }
                    HomeButton {
                        objectName: "restartLocalAiButton"
                        style: "outlined"
                        text: Strings.restart
                        enabled: page.vm !== null && page.vm.commandsEnabled
                        onClicked: page.vm.restartLocalAi()
                    }
                }
                Rectangle { width: parent.width; height: 1; color: Theme.hairline }
                SettingsServiceRow {
                    objectName: "remoteAccessRow"
                    width: parent.width
                    title: Strings.remoteAccess
                    online: page.vm !== null && page.vm.bridgeOnline
                    detail: page.vm ? page.vm.remoteText : ""
                    HomeButton {
                        objectName: "reconnectAccessButton"
                        style: "tonal"
                        text: Strings.reconnectAccess
                        enabled: page.vm !== null && page.vm.commandsEnabled
                        onClicked: page.vm.reconnectAccess()
                    }
                }
                SettingsActivityPanel {
                    width: parent.width
                    text: page.vm ? page.vm.logText : ""
                    rawText: page.vm ? page.vm.rawLogText : ""
                    detailsLabel: page.vm ? page.vm.texts.errorDetails : ""
                    hideDetailsLabel: page.vm ? page.vm.texts.errorHideDetails : ""
                }
            }
        }
    }
}
