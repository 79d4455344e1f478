import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio
import Veltrio.Core
import "../components"

// The workspace page: the chat session, its workspace, the agent context, the workspace's skills
// and its language services. `Screens.workspace` decides every text and enabled state.
Item {
    id: page
    objectName: "workspacePage"
    readonly property var vm: Screens.workspace
    readonly property int margin: width < 640 ? 16 : 28

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 2 * page.margin
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: Math.max(page.margin, (flick.width - width) / 2)
            y: page.margin
            width: Math.min(flick.width - 2 * page.margin, 1040)
            spacing: 16

            TaskPageHeader {
                title: Strings.workspaceTitle
                subtitle: Strings.workspaceSubtitle
            }

            // 1. The chat session whose workspace this is.
            TaskPanelCard {
                objectName: "sessionCard"
                Layout.fillWidth: true
                title: Strings.currentSession
                header: [
                    TaskIconButton {
                        objectName: "refreshSessionsButton"
                        iconName: "refresh"
                        tooltip: Strings.refresh
                        enabled: page.vm ? page.vm.canRefreshSessions : false
                        onClicked: page.vm.refreshSessions()
                    }
                ]
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: Strings.sessionWorkspaceDescription
                    color: Theme.secondaryText
                    font.pixelSize: Theme.smallSize
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    TaskIcon {
                        width: 16; height: 16
                        name: "chat"
                        color: Theme.primary
                    }
                    Text {
                        text: Strings.session
                        color: Theme.text
                        font.pixelSize: Theme.bodySize
                    }
                    ComboBox {
                        id: sessionBox
                        objectName: "sessionComboBox"
                        Layout.fillWidth: true
                        Layout.maximumWidth: 420
                        model: page.vm ? page.vm.sessions : null
                        textRole: "title"
                        valueRole: "sessionKey"
                        currentIndex: page.vm ? page.vm.sessionIndex : -1
                        enabled: page.vm ? page.vm.canChooseSession : false
                        font.pixelSize: Theme.bodySize
                        onActivated: (index) => page.vm.selectSession(valueAt(index))
                    }
                }
            }

            // 2. The workspace.
            TaskPanelCard {
                objectName: "workspaceCard"
                Layout.fillWidth: true
                title: page.vm ? page.vm.workspaceName : Strings.noWorkspaceSelected
                titleObjectName: "workspaceName"
                header: [
                    TaskButton {
                        objectName: "chooseWorkspaceButton"
                        kind: "tonal"
                        compact: true
                        iconName: "folderPlus"
                        text: Strings.chooseWorkspace
                        onClicked: {
                            chooserError.text = ""
                            folderChooser.open()
                        }
                    },
                    TaskIconButton {
                        objectName: "rescanButton"
                        iconName: "refresh"
                        tooltip: Strings.reloadWorkspace
                        enabled: page.vm ? page.vm.hasWorkspace : false
                        onClicked: page.vm.rescan()
                    }
                ]
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    TaskIcon {
                        width: 16; height: 16
                        name: "folder"
                        color: page.vm && page.vm.hasWorkspace ? Theme.primary : Theme.faintText
                    }
                    Text {
                        objectName: "workspacePath"
                        Layout.fillWidth: true
                        elide: Text.ElideMiddle
                        text: page.vm ? page.vm.workspacePath : Strings.noWorkspaceSelected
                        color: Theme.secondaryText
                        font.pixelSize: Theme.smallSize
                    }
                    Spinner {
                        visible: page.vm ? page.vm.loading : false
                        width: 14; height: 14
                    }
                }
                // Why the folder chooser could not open, until the next try.
                Text {
                    id: chooserError
                    objectName: "workspaceChooserError"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    wrapMode: Text.Wrap
                    color: Theme.error
                    font.pixelSize: Theme.smallSize
                }
                Flow {
                    objectName: "workspaceChips"
                    Layout.fillWidth: true
                    visible: page.vm ? page.vm.hasWorkspace : false
                    spacing: 6
                    TaskPill {
                        objectName: "configChip"
                        text: page.vm && page.vm.configReady ? ".gravlo" : Strings.needsSetup
                        tone: page.vm && page.vm.configReady ? "accent" : "grey"
                    }
                    Repeater {
                        model: page.vm ? page.vm.languages : []
                        delegate: TaskPill {
                            required property string modelData
                            text: modelData
                            tone: "grey"
                        }
                    }
                }
                Flow {
                    Layout.fillWidth: true
                    visible: page.vm ? page.vm.hasWorkspace : false
                    spacing: 4
                    TaskButton {
                        objectName: "openInFinderButton"
                        kind: "text"
                        compact: true
                        text: Strings.openInFinder
                        onClicked: page.vm.openInFinder()
                    }
                    TaskButton {
                        objectName: "createConfigButton"
                        kind: "text"
                        compact: true
                        text: Strings.createGravloConfig
                        onClicked: page.vm.createConfig()
                    }
                }
            }

            // 3. The agent context.
            TaskPanelCard {
                objectName: "agentCard"
                Layout.fillWidth: true
                title: Strings.agentContext
                Text {
                    objectName: "agentText"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: page.vm ? page.vm.agentText : Strings.noAgentContext
                    color: page.vm && page.vm.hasAgentContext ? Theme.text : Theme.secondaryText
                    font.pixelSize: Theme.bodySize
                }
            }

            // 4. The workspace's skills.
            TaskPanelCard {
                objectName: "skillsCard"
                Layout.fillWidth: true
                title: Strings.workspaceSkills
                Text {
                    objectName: "noSkillsText"
                    Layout.fillWidth: true
                    visible: skillRepeater.count === 0
                    wrapMode: Text.Wrap
                    text: Strings.noWorkspaceSkills
                    color: Theme.secondaryText
                    font.pixelSize: Theme.bodySize
                }
                Repeater {
                    id: skillRepeater
                    model: page.vm ? page.vm.skills : null
                    delegate: RowLayout {
                        required property string name
                        required property string detail
                        Layout.fillWidth: true
                        spacing: 10
                        TaskIcon {
                            Layout.alignment: Qt.AlignTop
                            width: 16; height: 16
                            name: "puzzle"
                            color: Theme.primary
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                Layout.fillWidth: true
                                elide: Text.ElideRight
                                text: name
                                color: Theme.text
                                font.pixelSize: Theme.bodySize
                                font.weight: Font.DemiBold
                            }
                            Text {
                                Layout.fillWidth: true
                                text: detail
                                wrapMode: Text.WrapAnywhere
                                maximumLineCount: 2
                                elide: Text.ElideRight
                                color: Theme.secondaryText
                                font.pixelSize: Theme.smallSize
                            }
                        }
                    }
                }
            }

            // 5. The language services.
            TaskPanelCard {
                objectName: "servicesCard"
                Layout.fillWidth: true
                title: Strings.languageServices
                Text {
                    objectName: "noServicesText"
                    Layout.fillWidth: true
                    visible: serviceRepeater.count === 0
                    wrapMode: Text.Wrap
                    text: Strings.noLanguageServices
                    color: Theme.secondaryText
                    font.pixelSize: Theme.bodySize
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Repeater {
                        id: serviceRepeater
                        model: page.vm ? page.vm.languageServices : null
                        delegate: WorkspaceServiceRow {
                            restartTooltip: Strings.restart
                            detailsLabel: page.vm ? page.vm.texts.errorDetails : ""
                            hideDetailsLabel: page.vm ? page.vm.texts.errorHideDetails : ""
                            onActClicked: (serverId) => page.vm.toggleService(serverId)
                            onRestartClicked: (serverId) => page.vm.restartService(serverId)
                        }
                    }
                }
            }
        }
    }

    FileChooser {
        id: folderChooser
        objectName: "workspaceFolderChooser"
        folder: true
        title: Strings.chooseWorkspace
        onChosen: (urls) => { if (page.vm) page.vm.chooseWorkspace(urls[0].toString()) }
        onFailed: (message) => chooserError.text = message
    }
}
